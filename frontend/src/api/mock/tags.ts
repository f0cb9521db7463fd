// Tags as a whole: counted, renamed (merged into an existing tag) and deleted, always over the entries a
// page may see: live ones that are not sealed letters before their unlock time.
import type { TagCount } from "../types";
import { type Args, textArg } from "./args";
import { invalid, notFound } from "./errors";
import { isLocked } from "./records";
import type { MockEntry, MockState, MockStore } from "./state";
import { compareText, normalizeTagNames, tagKey } from "./text";

const visible = (state: MockState, now: number) => state.entries.filter((e) => e.deletedAt === null && !isLocked(e, now));
const carries = (e: MockEntry, key: string) => e.tags.some((t) => tagKey(t) === key);
const sortTags = (e: MockEntry) => e.tags.sort(compareText);

export function listTags(store: MockStore): TagCount[] {
  const counts = new Map<string, TagCount>();
  for (const e of visible(store.state, store.now())) {
    for (const name of e.tags) {
      const key = tagKey(name);
      const line = counts.get(key);
      if (!line) counts.set(key, { name, count: 1 });
      else {
        line.count += 1;
        if (compareText(name, line.name) < 0) line.name = name;
      }
    }
  }
  return [...counts.values()].sort((a, b) => b.count - a.count || compareText(a.name, b.name));
}

export function renameTag(store: MockStore, args: Args): null {
  const from = textArg("rename_tag", args, "from");
  const to = textArg("rename_tag", args, "to");
  const target = normalizeTagNames([to])[0];
  if (target === undefined) throw invalid("empty tag name");
  return store.change((state) => {
    const source = tagKey(from);
    const members = visible(state, store.now()).filter((e) => carries(e, source));
    if (members.length === 0) throw notFound(`tag ${from}`);
    const targetKey = tagKey(target);
    for (const e of members) {
      if (targetKey === source) {
        e.tags = e.tags.map((t) => (tagKey(t) === source ? target : t));
      } else {
        const keep = carries(e, targetKey);
        e.tags = e.tags.filter((t) => tagKey(t) !== source);
        if (!keep) e.tags.push(target);
      }
      sortTags(e);
    }
    return null;
  });
}

export function deleteTag(store: MockStore, args: Args): null {
  const name = textArg("delete_tag", args, "name");
  return store.change((state) => {
    const key = tagKey(name);
    for (const e of visible(state, store.now())) e.tags = e.tags.filter((t) => tagKey(t) !== key);
    return null;
  });
}
