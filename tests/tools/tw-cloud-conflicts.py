#!/usr/bin/env python3
"""Two journals edit one entry at once and settle the conflict: tw-invoke --test-ca against tw-cloud-fake.

Journals A and B share an account (each with a home of its own, as two computers would). A writes three
entries and syncs; B syncs them in. Then both retitle all three, A syncs, B syncs: B lists three conflicts,
each with both versions. B settles them with "useCloud", "editOnCloudBase" and "saveAsNew" in turn, both sync
again, and A and B hold the same entries with no conflict left.

Then both rename one tag at once, each to a name of its own, while B also tags a new entry with it before its
first push: after a few syncs A and B show the same tags on every entry, nothing waits and no conflict is left.

Usage: tw-cloud-conflicts.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_kit import Device, Fake, expect, outcome, value  # noqa: E402

ACTIONS = ["useCloud", "editOnCloudBase", "saveAsNew"]


class Journal(Device):
    """One computer: its journal folder and its home (where the cloud session lives)."""

    def __init__(self, name, work, tool, ca):
        super().__init__(tool, os.path.join(work, f"journal-{name}"), os.path.join(work, f"home-{name}"), ca=ca)
        self.name = name

    def one(self, name, args, label):
        return value(self.run([(name, args)])[0], f"{self.name}: {label}")

    def sync(self, label):
        return self.one("cloud_sync_now", {}, f"sync {label}")

    def entries(self):
        page = self.one("list_entries", {"query": {"limit": 200}}, "list") or {"items": []}
        return sorted((e["id"], e["title"]) for e in page["items"])

    def tags(self):
        page = self.one("list_entries", {"query": {"limit": 200}}, "list") or {"items": []}
        return sorted((e["id"], sorted(e.get("tags") or [])) for e in page["items"])


def retitle(journal, ids, prefix):
    calls = [("get_entry", {"id": i}) for i in ids]
    revisions = [(value(a, f"{journal.name}: read") or {}).get("revision") for a in journal.run(calls)]
    calls = [("update_entry", {"id": i, "expectedRevision": r, "patch": {"title": f"{prefix} {n}"}})
             for n, (i, r) in enumerate(zip(ids, revisions))]
    for answer in journal.run(calls):
        value(answer, f"{journal.name}: retitle")


def rename_at_once(a, b):
    for n in range(3):
        a.one("create_entry", {"input": {"kind": "thought", "title": f"tagged {n}", "tags": ["family", "work"]}},
              "A: tagged entry")
    a.sync("A sends its tagged entries")
    b.sync("B takes them")
    a.one("rename_tag", {"from": "family", "to": "kin"}, "A: rename")
    b.one("create_entry", {"input": {"kind": "moment", "title": "new on B", "tags": ["family"]}}, "B: new entry")
    b.one("rename_tag", {"from": "family", "to": "clan"}, "B: rename")
    summaries = {}
    for journal in (a, b, a, b, a, b, a):
        summaries[journal.name] = journal.sync(f"{journal.name} after the renames") or {}
    expect("A and B show the same tags", a.tags(), b.tags())
    for journal in (a, b):
        expect(f"{journal.name}: nothing waits", summaries[journal.name].get("pendingCount"), 0)
        expect(f"{journal.name}: no conflict after the renames", journal.one("cloud_list_conflicts", {}, "list"), [])


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TARNWICK_TEST_CA_FILE"):
        os.environ.pop(name, None)
    fake = Fake(fake_path)
    os.environ["TARNWICK_SUPABASE_URL"] = fake.info["url"]
    os.environ["TARNWICK_SUPABASE_ANON_KEY"] = fake.info["anonKey"]
    a = Journal("A", work, tool, fake.info["caFile"])
    b = Journal("B", work, tool, fake.info["caFile"])
    sign_in = [("set_cloud_enabled", {"enabled": True}),
               ("cloud_sign_in_with_identifier", {"identifier": "bob", "password": "pw-bob-123"}),
               ("cloud_sync_now", {})]
    try:
        fake.ask("add-user bob@example.com bob pw-bob-123")
        for journal in (a, b):
            for n, answer in enumerate(journal.run(sign_in)):
                value(answer, f"{journal.name}: sign-in step {n}")
        made = a.run([("create_entry", {"input": {"kind": "thought", "title": f"entry {n}", "body": f"body {n}"}})
                      for n in range(3)])
        ids = [(value(m, "A: create") or {}).get("id") for m in made]
        a.sync("A sends its entries")
        b.sync("B takes them")
        expect("B holds A's entries", b.entries(), a.entries())

        retitle(a, ids, "from A")
        retitle(b, ids, "from B")
        a.sync("A sends its titles")
        b.sync("B meets A's titles")
        listed = b.one("cloud_list_conflicts", {}, "list conflicts") or []
        expect("one conflict per entry", sorted(c["entryId"] for c in listed), sorted(ids))
        by_entry = {c["entryId"]: c for c in listed}
        for n, entry_id in enumerate(ids):
            conflict = by_entry.get(entry_id)
            if conflict is None:
                continue
            detail = b.one("cloud_conflict_detail", {"conflictId": conflict["conflictId"]}, "detail") or {}
            expect(f"both versions of {n}", ((detail.get("local") or {}).get("title"),
                                             (detail.get("current") or {}).get("title")),
                   (f"from B {n}", f"from A {n}"))
            expect(f"actions of {n}", conflict["allowedActions"], ACTIONS)
            reply = b.one("cloud_resolve_conflict", {"conflictId": conflict["conflictId"], "action": ACTIONS[n]},
                          ACTIONS[n]) or {}
            expect(f"editor of {ACTIONS[n]}", reply.get("editorEntryId") == entry_id, ACTIONS[n] == "editOnCloudBase")

        b.sync("B sends its settlements")
        a.sync("A takes them")
        b.sync("B again")
        titles = sorted(t for _, t in a.entries())
        expect("A's titles", titles, sorted(["from A 0", "from B 1", "from A 2", "from B 2"]))
        expect("A and B equal", a.entries(), b.entries())
        for journal in (a, b):
            expect(f"{journal.name} has no conflict", journal.one("cloud_list_conflicts", {}, "list"), [])
        rename_at_once(a, b)
    finally:
        fake.close()
        subprocess.run(["rm", "-rf", work], check=False)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
