#!/usr/bin/env python3
"""Three journals of one account converge after a seeded random mix of everyday use: tw-invoke --test-ca against
tw-cloud-fake.

Each seed draws a list of actions up front (random.Random(seed)): entries of every kind created (past kinds, a
day's journal page with moods under it, dreams with goals and plan steps, letters with reflections, some sealed to
unlock a few actions later), titles and bodies edited, stars, tags set, renamed, merged and deleted, trash, restore,
purge, photos added and removed, today's page, and syncs in between, on three devices. An entry is named by the
number of the action that created it, so a list with actions left out still runs: an action whose entry its device
does not hold (not created, not pulled yet) is refused by the program and changes nothing. Every action runs in a
process of its own (a new tw-invoke is a restart of the device); with --kills, a sync now and then is killed with
SIGKILL midway (that makes a seed's run depend on timing).

Time: the devices run on a clock of the run's own (--clock-ms), 10 s further at each action, and the fake's clock
is set to it before each process (and follows the wall clock within it), so a seed's run is the same every time.

Then the settling, 1,000 s past every unlock time: every device syncs until quiet, every open conflict is settled
with one of its allowed actions (chosen by the seed), and again, a bounded number of times. The run passes when the
three journals are equal entry by entry (id, kind, title, body, tags, parent, trash state, star, status, unlock
time, plan steps, photos by SHA-256 and their files' bytes) and equal to the cloud's records, no entry the cloud
acknowledged is missing and none is on a device only, no device has work pending (pendingCount, and no photo
waiting to go up or come down) or a conflict left, and every conflict met during the run was real: the entry (or
its parent or a child; for a day's page, the day; for a tagged entry, any tag) was changed on this device and on
another one, neither having seen the other's change, or a tag operation ran on two devices at once. An entry still
in a conflict or with work waiting is reported as that and left out of the comparisons.

A failing seed is printed with the kind of failure; with --shrink its action list is shrunk (chunks left out while
the same kind of failure stays) and printed as a case for CASES in tw-cloud-random-cases.py, which the run replays
too.

Usage: tw-cloud-random.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake [--seeds 1,2,3 | --seeds 1-50] [--rounds N]
                          [--shrink [--shrink-kinds differs,lost]] [--kills] [--no-cases] [--cases-only] [--verbose]
"""
import argparse
import glob
import hashlib
import importlib.util
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402

DEVICES = 3
STEP_MS = 10_000
TAGS = ["family", "work", "travel", "Home", "kin", "ideas"]
PAST = ["memory", "experience", "decision", "review"]
PRESENT = ["thought", "moment"]
COLOURS = [b"\x20\x80\xe0", b"\xe0\x20\x20", b"\x20\xe0\x20", b"\xe0\xe0\x20", b"\x80\x20\xe0", b"\x10\x10\x10"]
DAYS = ["2026-03-01", "2026-03-02", "2026-03-03"]


# ---- the actions --------------------------------------------------------------------------------------------------

def draw(seed, rounds):
    """The action list of a seed: tuples (verb, device, ...); an entry is the index of the action that made it."""
    rng = random.Random(seed)
    actions = []
    made = []  # (index, kind)

    def pick(kinds=None):
        pool = [i for i, k in made if kinds is None or k in kinds]
        return rng.choice(pool) if pool else None

    for _ in range(rounds):
        d = rng.randrange(DEVICES)
        roll = rng.random()
        n = len(actions)
        if roll < 0.16:
            actions.append(("sync", d))
        elif roll < 0.34 or not made:
            kind = rng.choice(PAST + PRESENT + ["dream", "goal", "letter", "mood", "reflection", "journal"])
            if kind == "journal":
                actions.append(("journal", d, rng.choice(DAYS)))
            else:
                parent_kind = {"goal": "dream", "mood": "journal", "reflection": "letter"}.get(kind)
                parent = pick([parent_kind]) if parent_kind else None
                if parent_kind and parent is None:
                    kind, parent = rng.choice(PAST + PRESENT), None
                tags = rng.sample(TAGS, rng.randrange(3))
                sealed = kind == "letter" and rng.random() < 0.4
                actions.append(("create", d, kind, f"t{n}", f"b{n}", tags, parent,
                                rng.randrange(1, 6) if sealed else None))
            made.append((n, actions[-1][2] if actions[-1][0] == "create" else "journal"))
        elif roll < 0.44:
            actions.append(("edit", d, pick(), f"t{n}", f"b{n}" if rng.random() < 0.5 else None))
        elif roll < 0.48:
            actions.append(("star", d, pick(), rng.random() < 0.6))
        elif roll < 0.54:
            actions.append(("tags", d, pick(), rng.sample(TAGS, rng.randrange(3))))
        elif roll < 0.57:
            a, b = rng.sample(TAGS, 2)
            actions.append(("rename_tag", d, a, b))
        elif roll < 0.59:
            actions.append(("delete_tag", d, rng.choice(TAGS)))
        elif roll < 0.65:
            actions.append(("trash", d, pick()))
        elif roll < 0.69:
            actions.append(("restore", d, pick()))
        elif roll < 0.72:
            actions.append(("purge", d, pick()))
        elif roll < 0.80:
            actions.append(("photo", d, pick(), rng.randrange(len(COLOURS)), rng.randrange(1, 4)))
        elif roll < 0.84:
            actions.append(("unphoto", d, pick(), rng.randrange(3)))
        elif roll < 0.89:
            goal = pick(["goal"])
            if goal is None:
                actions.append(("sync", d))
            elif rng.random() < 0.6:
                actions.append(("step", d, goal, f"s{n}"))
            else:
                actions.append(("step_done", d, goal, rng.randrange(3)))
        elif roll < 0.91:
            actions.append(("today", d))
            made.append((n, "journal"))
        elif roll < 0.93:
            letter = pick(["letter"])
            actions.append(("seal", d, letter, rng.randrange(1, 6)) if letter is not None else ("sync", d))
        else:
            actions.append(("sync", d))
    return actions


# ---- the devices ----------------------------------------------------------------------------------------------------

class Journal(run_kit.Device):
    def __init__(self, tool, work, n, fake):
        super().__init__(tool, os.path.join(work, f"d{n}", "journal"), os.path.join(work, f"d{n}", "home"),
                         fake=fake, timeout=300)
        self.n = n

    def database(self):
        found = glob.glob(os.path.join(self.data, "**", "tarnwick.sqlite3"), recursive=True)
        return found[0] if found else None

    def query(self, sql, args=()):
        db = self.database()
        if db is None:
            return []
        connection = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30)
        try:
            return connection.execute(sql, args).fetchall()
        finally:
            connection.close()

    def cloud_ids(self):
        """{local id: cloud id} where they differ: a day's page opened here before the cloud's page of that day
        arrived is joined to it and keeps its local id."""
        return {local: remote for local, remote in self.query("SELECT local_id, remote_id FROM cloud_entry_map")
                if local != remote}

    def snapshot(self):
        """{cloud id: the entry's comparable fields}, and the rows whose files are missing or differ."""
        ids = self.cloud_ids()
        db = self.database()
        folder = os.path.join(os.path.dirname(db), "attachments")
        tags = {}
        for entry, name in self.query("SELECT et.entry_id, t.name FROM entry_tags et JOIN tags t ON t.id = et.tag_id"):
            tags.setdefault(entry, []).append(name.lower())
        steps = {}
        for entry, title, done in self.query("SELECT entry_id, title, done_at IS NOT NULL FROM plan_steps "
                                             "ORDER BY entry_id, position, id"):
            steps.setdefault(entry, []).append((title, bool(done)))
        photos = {}
        bad_files = []
        for entry, name, sha in self.query("SELECT entry_id, file_name, sha256 FROM attachments"):
            photos.setdefault(entry, []).append(sha)
            path = os.path.join(folder, name)
            if not os.path.exists(path) or hashlib.sha256(open(path, "rb").read()).hexdigest() != sha:
                bad_files.append((entry, sha))
        out = {}
        for row in self.query("SELECT id, kind, title, body, parent_id, deleted_at IS NOT NULL, starred, status, "
                              "unlock_at, local_date, mood FROM entries"):
            entry = row[0]
            out[ids.get(entry, entry)] = {
                          "kind": row[1], "title": row[2], "body": row[3], "parent": ids.get(row[4], row[4]),
                          "trashed": bool(row[5]),
                          "starred": bool(row[6]), "status": row[7], "unlockAt": row[8], "localDate": row[9],
                          "mood": row[10], "tags": sorted(tags.get(entry, [])), "steps": steps.get(entry, []),
                          "photos": sorted(photos.get(entry, []))}
        return out, bad_files


def cloud_snapshot(records):
    """The cloud's records in the form of Journal.snapshot: {id: fields} of entries, and the tombstoned ids."""
    out, tombstones = {}, set()
    for r in records:
        if r.get("recordType") == "tombstone":
            tombstones.add(r["id"])
            continue
        payload = r.get("payload") or {}
        out[r["id"]] = {"kind": r["kind"], "title": r["title"], "body": payload.get("body"),
                        "parent": r.get("parentId"), "trashed": r.get("deletedAt") is not None,
                        "starred": bool(r.get("starred")), "status": r.get("status"), "unlockAt": r.get("unlockAt"),
                        "localDate": r.get("localDate"), "mood": r.get("mood"),
                        "tags": sorted(t["displayName"].lower() for t in r.get("tags") or []),
                        "steps": [(s["title"], s.get("doneAt") is not None)
                                  for s in sorted(r.get("planSteps") or [], key=lambda s: (s["position"], s["id"]))],
                        "photos": sorted(a["sha256"] for a in r.get("attachments") or [])}
    # The cloud keeps a child's link to a parent it purged; a journal reads such a link as none.
    for fields in out.values():
        if fields["parent"] in tombstones:
            fields["parent"] = None
    return out, tombstones


class Run:
    """One run of an action list on a fresh fake and three fresh journals."""

    def __init__(self, tool, fake_path, seed, actions, kills=False, verbose=False):
        self.tool, self.fake_path, self.seed, self.actions = tool, fake_path, seed, actions
        self.kills, self.verbose = kills, verbose
        self.rng = random.Random(seed * 7919 + 1)
        self.ids = {}            # action index -> entry id
        self.now = (int(time.time() * 1000) // 1000) * 1000
        self.t = 0               # the number of the step (action or settling step) now running
        self.syncs = {d: [] for d in range(DEVICES)}       # steps of syncs that answered ok
        self.clean = {d: [] for d in range(DEVICES)}       # ... of those that left nothing pending
        self.changes = []        # (device, step, key): key is an entry id, ("day", date) or ("tags",)
        self.conflicts = {}      # (device, conflictId) -> (step, code, entryId, localDate)
        self.acknowledged = set()
        self.errors = []         # sync answers that were not ok: (step, device, error)
        self.parent_of = {}      # entry id -> the parent id it was created under
        self.day_of = {}         # journal page id -> its day
        self.tagged = {}         # entry id -> tag names it was given

    # -- processes --

    def tick(self):
        self.t += 1
        self.now += STEP_MS
        self.fake.ask(f"clock {self.now - int(time.time() * 1000)}")

    def call(self, d, calls):
        self.tick()
        journal = self.devices[d]
        journal.clock = self.now
        done = journal.finished(calls, check=False)
        answers = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or len(answers) != len(calls):
            raise RuntimeError(f"tw-invoke on device {d} ended with {done.returncode}: {done.stderr[-2000:]}")
        return answers

    def entry(self, d, ref):
        return self.ids.get(ref)

    def changed(self, d, key):
        self.changes.append((d, self.t, key))

    def sync(self, d):
        answers = self.call(d, [("cloud_sync_now", {}), ("cloud_list_conflicts", {}), ("get_cloud_status", {})])
        self.after_sync(d, answers)
        return answers

    def after_sync(self, d, answers):
        synced, listed = answers[0], answers[1]
        if synced.get("ok"):
            self.syncs[d].append(self.t)
            if synced["value"].get("pendingCount") == 0:
                self.clean[d].append(self.t)
        else:
            self.errors.append((self.t, d, synced.get("error")))
        for c in listed.get("value") or []:
            key = (d, c["conflictId"])
            if key not in self.conflicts:
                self.conflicts[key] = (self.t, c["code"], c["entryId"], c.get("localDate"))
        records = self.fake.ask(f"records {self.account}")["records"]
        self.acknowledged |= {r["id"] for r in records}
        # An entry no action made (a conflict's words kept as a new entry) is known by the parent the cloud has.
        for r in records:
            if r.get("parentId") and r["id"] not in self.parent_of:
                self.parent_of[r["id"]] = r["parentId"]

    def kill_sync(self, d):
        self.tick()
        journal = self.devices[d]
        journal.clock = self.now
        proc = journal.start([("cloud_sync_now", {})])
        time.sleep(self.rng.uniform(0.02, 0.3))
        if proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=60)

    # -- one action --

    def act(self, n, action):
        verb, d = action[0], action[1]
        if verb == "sync":
            return self.sync(d)
        if verb == "kill_sync":
            return self.kill_sync(d) if self.kills else self.sync(d)
        if verb == "create":
            _, _, kind, title, body, tags, parent, sealed_in = action
            inp = {"kind": kind, "title": title, "body": body, "tags": tags}
            if parent is not None:
                if parent not in self.ids:
                    return None
                inp["parentId"] = self.ids[parent]
            if kind == "mood":
                inp["mood"] = 1 + n % 5
            if sealed_in is not None:
                inp.update(status="sealed", unlockAt=self.now + STEP_MS + sealed_in * STEP_MS + STEP_MS // 2)
            answer = self.call(d, [("create_entry", {"input": inp})])[0]
            if answer.get("ok"):
                self.ids[n] = answer["value"]["id"]
                self.changed(d, self.ids[n])
                self.parent_of[self.ids[n]] = inp.get("parentId")
                self.tagged.setdefault(self.ids[n], set()).update(tags)
            return answer
        if verb in ("journal", "today"):
            date = action[2] if verb == "journal" else time.strftime("%Y-%m-%d", time.gmtime(self.now / 1000 + 10))
            answer = self.call(d, [("get_or_create_journal", {"input": {"localDate": date, "tzOffsetMinutes": 0}})])[0]
            if answer.get("ok"):
                self.ids[n] = answer["value"]["id"]
                self.day_of[self.ids[n]] = date
                self.changed(d, ("day", date))
                self.changed(d, self.ids[n])
            return answer
        if verb in ("rename_tag", "delete_tag"):
            args = {"from": action[2], "to": action[3]} if verb == "rename_tag" else {"name": action[2]}
            self.changed(d, ("tags",))
            for name in action[2:]:
                self.changed(d, ("tag", name.lower()))
            return self.call(d, [(verb, args)])[0]
        entry = self.ids.get(action[2])
        if entry is None:
            return None
        self.changed(d, entry)
        revision = self.devices[d].query("SELECT revision FROM entries WHERE id = ?", (entry,))
        revision = revision[0][0] if revision else 1
        if verb == "edit":
            patch = {"title": action[3]}
            if action[4] is not None:
                patch["body"] = action[4]
            return self.call(d, [("update_entry", {"id": entry, "expectedRevision": revision, "patch": patch})])[0]
        if verb == "star":
            return self.call(d, [("update_entry", {"id": entry, "expectedRevision": revision, "patch": {"starred": action[3]}})])[0]
        if verb == "tags":
            self.tagged.setdefault(entry, set()).update(action[3])
            for name in action[3]:
                self.changed(d, ("tag", name.lower()))
            return self.call(d, [("update_entry", {"id": entry, "expectedRevision": revision, "patch": {"tags": action[3]}})])[0]
        if verb == "seal":
            unlock = self.now + STEP_MS + action[3] * STEP_MS + STEP_MS // 2
            return self.call(d, [("update_entry", {"id": entry, "expectedRevision": revision, "patch": {"status": "sealed", "unlockAt": unlock}})])[0]
        if verb in ("trash", "restore", "purge"):
            return self.call(d, [({"trash": "delete_entry", "restore": "restore_entry", "purge": "purge_entry"}[verb],
                                  {"id": entry})])[0]
        if verb == "photo":
            path = os.path.join(self.work, f"photo-{n}.png")
            with open(path, "wb") as out:
                out.write(run_kit.png(4 * action[4], 3 * action[4], COLOURS[action[3]]))
            return self.call(d, [("add_attachment", {"input": {"entryId": entry,
                                                               "source": {"type": "path", "path": path}}})])[0]
        if verb == "unphoto":
            rows = self.devices[d].query("SELECT id FROM attachments WHERE entry_id = ? ORDER BY position, id", (entry,))
            if not rows:
                return None
            return self.call(d, [("delete_attachment", {"id": rows[action[3] % len(rows)][0]})])[0]
        if verb == "step":
            return self.call(d, [("add_plan_step", {"input": {"goalId": entry, "title": action[3]}})])[0]
        if verb == "step_done":
            rows = self.devices[d].query("SELECT id FROM plan_steps WHERE entry_id = ? ORDER BY position, id", (entry,))
            if not rows:
                return None
            return self.call(d, [("update_plan_step", {"id": rows[action[3] % len(rows)][0],
                                                       "patch": {"doneAt": self.now}})])[0]
        raise ValueError(f"unknown action {action!r}")

    # -- settling --

    def quiet(self, d, bound=4):
        for _ in range(bound):
            answers = self.sync(d)
            v = answers[0].get("value") or {}
            if answers[0].get("ok") and v.get("applied") == 0 and v.get("pulled") == 0 and v.get("pendingCount") == 0:
                return

    def settle(self):
        # Past every unlock time, so sealed letters show the same everywhere.
        self.now += 100 * STEP_MS
        for _ in range(5):
            for d in range(DEVICES):
                self.quiet(d)
            open_conflicts = 0
            for d in range(DEVICES):
                listed = self.call(d, [("cloud_list_conflicts", {})])[0].get("value") or []
                for c in listed:
                    open_conflicts += 1
                    if not c["allowedActions"]:
                        continue
                    action = self.rng.choice(c["allowedActions"])
                    if c["entryId"]:
                        self.changed(d, c["entryId"])
                    self.call(d, [("cloud_resolve_conflict", {"conflictId": c["conflictId"], "action": action})])
            if open_conflicts == 0:
                break
        for d in range(DEVICES):
            self.quiet(d)

    # -- the checks --

    def seen(self, d, x, t_change, t_edit):
        """Whether device d had pulled device x's change of step t_change by step t_edit."""
        pushed = next((s for s in self.syncs[x] if s > t_change), None)
        return pushed is not None and any(pushed < s < t_edit for s in self.syncs[d])

    def concurrent(self, keys, d):
        mine = [(t, k) for dev, t, k in self.changes if dev == d and k in keys]
        theirs = [(dev, t, k) for dev, t, k in self.changes if dev != d and k in keys]
        for t1, _ in mine:
            for x, t2, _ in theirs:
                if not self.seen(d, x, t2, t1) and not self.seen(x, d, t1, t2):
                    return True
        return False

    def real(self, d, code, entry, local_date):
        """Whether a conflict device d met is one the run made: a change of its entry, the entry's parent or
        children, its day or a page of that day, or (for a tagged entry or a tag operation) any tag, on d and on another device, neither
        having seen the other's."""
        keys = {("day", local_date)} if local_date else set()
        # A page of the day changed on two devices (trashed on one while another kept it) can leave a device with
        # a second page of that day.
        keys |= {page for page, day in self.day_of.items() if day == local_date}
        if entry:
            family = {entry, self.parent_of.get(entry)} | {c for c, p in self.parent_of.items() if p == entry}
            family.discard(None)
            keys |= family
            keys |= {("day", self.day_of[e]) for e in family if e in self.day_of}
            if any(self.tagged.get(e) for e in family) or code == "HEAD_CURSOR_MISMATCH":
                keys |= {("tags",)} | {("tag", t.lower()) for t in TAGS}
        else:
            keys |= {("tags",)} | {("tag", t.lower()) for t in TAGS}
        return self.concurrent(keys, d)

    def check(self):
        """The failures of the end state: [(kind, detail)]. An entry still in a conflict or with work waiting on
        some device is reported as that, and left out of the comparisons (it may differ until then)."""
        failures = []
        held = set()
        for d in range(DEVICES):
            status, left = self.call(d, [("get_cloud_status", {}), ("cloud_list_conflicts", {})])
            status = status.get("value") or {}
            if status.get("pendingCount"):
                failures.append(("pending", f"device {d}: pendingCount {status['pendingCount']}"))
            for c in left.get("value") or []:
                held |= {c["entryId"], self.devices[d].cloud_ids().get(c["entryId"])}
                # The day's other page cannot sit beside a page of the same day that is still in a conflict.
                held |= {page for page, day in self.day_of.items() if day == c.get("localDate")}
                failures.append((f"conflict-left:{c['code']}", f"device {d}: {c['code']} on {c['entryId']} "
                                                               f"actions {c['allowedActions']}"))
            # Photo work has queues of its own that pendingCount does not count: an upload or a download still
            # waiting after the settling is work reported done while it waits.
            for entry, attachment, error in self.devices[d].query(
                    "SELECT entry_id, id, error FROM cloud_attachment_edits"):
                failures.append(("photo-upload-waiting", f"device {d}: photo {attachment} of {entry} not uploaded "
                                                         f"({error})"))
            for entry, attachment, error in self.devices[d].query(
                    "SELECT entry_id, id, error FROM cloud_attachment_remote WHERE visible = 1 AND cached = 0"):
                failures.append(("photo-download-waiting", f"device {d}: photo {attachment} of {entry} not "
                                                           f"downloaded ({error})"))
            ids = self.devices[d].cloud_ids()
            held |= {ids.get(row[0], row[0]) for row in self.devices[d].query(
                "SELECT local_id FROM cloud_outbox UNION SELECT local_id FROM cloud_outbox_tag_members")}
        snaps = []
        for d in range(DEVICES):
            snap, bad_files = self.devices[d].snapshot()
            snaps.append(snap)
            for entry, sha in bad_files:
                failures.append(("file", f"device {d}: entry {entry} photo {sha[:12]} has no file of its bytes"))
        records = self.fake.ask(f"records {self.account}")["records"]
        cloud, tombstones = cloud_snapshot(records)
        for d in range(1, DEVICES):
            for entry in sorted((set(snaps[0]) | set(snaps[d])) - held):
                a, b = snaps[0].get(entry), snaps[d].get(entry)
                if a is None or b is None:
                    failures.append(("missing", f"entry {entry} ({(a or b)['kind']}) on device "
                                                f"{0 if a else d} only of 0 and {d}"))
                    continue
                for field in a:
                    if a[field] != b[field]:
                        failures.append((f"differs:{field}", f"entry {entry} ({a['kind']}) {field}: device 0 "
                                                             f"{a[field]!r}, device {d} {b[field]!r}"))
        for d in range(1, DEVICES):
            for entry in sorted(set(snaps[d]) - set(snaps[0]) - held - set(cloud)):
                failures.append(("unsent", f"entry {entry} ({snaps[d][entry]['kind']}) on device {d} never reached "
                                           f"the cloud"))
        for entry, fields in sorted(snaps[0].items()):
            if entry in held:
                continue
            if entry in cloud:
                for field in fields:
                    if fields[field] != cloud[entry][field]:
                        failures.append((f"cloud:{field}", f"entry {entry} ({fields['kind']}) {field}: devices "
                                                           f"{fields[field]!r}, cloud {cloud[entry][field]!r}"))
            elif entry in tombstones:
                failures.append(("purged-kept", f"entry {entry} ({fields['kind']}) purged in the cloud, kept on "
                                                f"device 0"))
            else:
                failures.append(("unsent", f"entry {entry} ({fields['kind']}) never reached the cloud"))
        for entry in sorted(self.acknowledged - held):
            if entry in cloud:
                for d in range(DEVICES):
                    if entry not in snaps[d]:
                        failures.append(("lost", f"acknowledged entry {entry} ({cloud[entry]['kind']}) missing on "
                                                 f"device {d}"))
            elif entry not in tombstones:
                failures.append(("lost", f"acknowledged entry {entry} gone from the cloud without a tombstone"))
        for (d, conflict_id), (t, code, entry, local_date) in sorted(self.conflicts.items(), key=lambda i: i[1][0]):
            if not self.real(d, code, entry, local_date):
                failures.append((f"unreal:{code}", f"device {d} at step {t}: {code} on {entry} with no concurrent "
                                                   f"change"))
        return failures

    # -- the whole run --

    def __call__(self):
        self.work = tempfile.mkdtemp(prefix="tw-random-")
        self.fake = run_kit.Fake(self.fake_path)
        try:
            self.account = self.fake.ask("add-user pat@example.com pat pw-pat-123")["userId"]
            self.devices = [Journal(self.tool, self.work, n, self.fake) for n in range(DEVICES)]
            for d in range(DEVICES):
                answers = self.call(d, [("set_cloud_enabled", {"enabled": True}),
                                        ("cloud_sign_in_with_identifier",
                                         {"identifier": "pat", "password": "pw-pat-123"})])
                if not all(a.get("ok") for a in answers):
                    return [("setup", f"device {d} could not sign in: {answers}")]
                self.sync(d)
            for n, action in enumerate(self.actions):
                try:
                    answer = self.act(n, action)
                except RuntimeError as failed:  # tw-invoke itself failed: the run ends there
                    return [("tw-invoke", f"action {n} {action!r}: {failed}")]
                if self.verbose:
                    print(f"  {n:4d} {action!r} -> {json.dumps(answer)[:160] if answer else 'skipped'}")
            self.settle()
            return self.check()
        finally:
            self.fake.stop()
            subprocess.run(["rm", "-rf", self.work], check=False)


# ---- failures, shrinking, cases -----------------------------------------------------------------------------------

def kinds(failures):
    return {kind for kind, _ in failures}


def shrink(tool, fake_path, seed, actions, target, kills, budget_s):
    """A shorter list whose run still fails with the failure kind `target` (delta debugging over the actions)."""
    deadline = time.time() + budget_s
    current = list(actions)
    chunk = max(1, len(current) // 2)
    while chunk >= 1 and time.time() < deadline:
        i = 0
        progressed = False
        while i < len(current) and time.time() < deadline:
            trial = renumber(current, i, i + chunk)
            if trial and target in kinds(Run(tool, fake_path, seed, trial, kills)()):
                current = trial
                progressed = True
                print(f"    shrunk to {len(current)} actions", flush=True)
            else:
                i += chunk
        if not progressed:
            chunk //= 2
    return current


def renumber(actions, start, end):
    """The list without actions[start:end], entry references moved to the new indexes (references to a dropped
    creation become -1: that entry never exists)."""
    kept = actions[:start] + actions[end:]
    new_index = {}
    for old in range(len(actions)):
        if old < start:
            new_index[old] = old
        elif old >= end:
            new_index[old] = old - (end - start)
    out = []
    for action in kept:
        verb = action[0]
        if verb == "create":
            parent = action[6]
            action = action[:6] + (new_index.get(parent, -1) if parent is not None else None,) + action[7:]
        elif verb not in ("sync", "kill_sync", "journal", "today", "rename_tag", "delete_tag"):
            action = action[:2] + (new_index.get(action[2], -1),) + action[3:]
        out.append(action)
    return out


def as_case(name, target, actions):
    lines = [f"    # {target}", f"    ({name!r}, {target!r}, ["]
    lines += [f"        {a!r}," for a in actions]
    lines.append("    ]),")
    return "\n".join(lines)


def load_cases():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tw-cloud-random-cases.py")
    spec = importlib.util.spec_from_file_location("tw_cloud_random_cases", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.CASES


def report(name, failures):
    print(f"FAIL {name}: {len(failures)} failure(s) of kinds {sorted(kinds(failures))}")
    for kind, detail in failures[:40]:
        print(f"  {kind}: {detail}")


def seed_list(text):
    out = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            out += range(int(a), int(b) + 1)
        elif part:
            out.append(int(part))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("fake")
    parser.add_argument("--seeds", default="1,2,3")
    parser.add_argument("--rounds", type=int, default=60)
    parser.add_argument("--shrink", action="store_true")
    parser.add_argument("--shrink-seconds", type=int, default=900)
    parser.add_argument("--shrink-kinds", default="", help="shrink only failures whose kind starts with one of these "
                                                         "(comma-separated)")
    parser.add_argument("--kills", action="store_true")
    parser.add_argument("--no-cases", action="store_true")
    parser.add_argument("--cases-only", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    opts = parser.parse_args()
    failed = 0
    started = time.time()
    runs = [] if opts.no_cases else [(f"case {name}", 0, actions, None) for name, _, actions in load_cases()]
    if not opts.cases_only:
        runs += [(f"seed {seed}", seed, None, seed) for seed in seed_list(opts.seeds)]
    for name, seed, actions, drawn in runs:
        if actions is None:
            actions = draw(drawn, opts.rounds)
            if opts.kills:
                rng = random.Random(seed)
                actions = [("kill_sync", a[1]) if a[0] == "sync" and rng.random() < 0.15 else a for a in actions]
        t0 = time.time()
        failures = Run(opts.tool, opts.fake, seed, actions, opts.kills, opts.verbose)()
        print(f"{name}: {len(actions)} actions, {time.time() - t0:.0f} s, "
              f"{'ok' if not failures else 'FAILED'}", flush=True)
        if not failures:
            continue
        failed += 1
        report(name, failures)
        if opts.shrink:
            prefixes = [p for p in opts.shrink_kinds.split(",") if p]
            for target in sorted(k for k in kinds(failures) if not prefixes or any(k.startswith(p) for p in prefixes)):
                print(f"  shrinking {name} for {target}", flush=True)
                short = shrink(opts.tool, opts.fake, seed, actions, target, opts.kills, opts.shrink_seconds)
                print(f"  shortest for {target} ({len(short)} actions), a case for tw-cloud-random-cases.py:")
                print(as_case(f"{name.replace(' ', '-')}-{target}", target, short))
                again = Run(opts.tool, opts.fake, seed, short, opts.kills)()
                report(f"{name} shrunk for {target}", [f for f in again if f[0] == target])
    print(f"{len(runs)} runs in {time.time() - started:.0f} s: {failed} failed")
    print(f"{len(runs) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
