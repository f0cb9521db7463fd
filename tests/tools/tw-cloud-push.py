#!/usr/bin/env python3
"""Two devices of one account stay in step: two journals through tw-invoke --test-ca against tw-cloud-fake.

A writes entries of every kind (a journal page with a mood under it, thoughts, moments, memories, an experience,
a dream with a goal and its plan steps, a draft and a sealed letter, tags, stars), trashes one, purges another and
syncs; B signs in to the same account, syncs, and get_entry on B equals A's for every entry (local-only fields
aside). B edits ten, renames a tag and trashes two, syncs; A syncs and sees exactly that. The sealed letter's
body never reaches B: not in get_entry, not in search, not in the bytes of B's journal files. A letter A seals to
unlock two seconds later opens on B once that time has passed, with nothing said to the fake in between: the
service's clock runs on by itself.

Usage: tw-cloud-push.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
from run_kit import Fake, expect, outcome, value  # noqa: E402

DAY = 86_400_000
NOW = int(time.time() * 1000)
SECRET = "quetzalsecret"
# Fields each device keeps for itself: its revision counter (a trash or a plan step counts locally, the cloud
# counts its own operations) and the time of its last write (the service stamps its own).
LOCAL_ONLY = {"revision", "updatedAt"}


class Device(run_kit.Device):
    """One journal with its own home (its own cloud session and device id)."""

    def __init__(self, tool, work, name, fake):
        super().__init__(tool, os.path.join(work, name, "journal"), os.path.join(work, name, "home"), fake=fake)

    def one(self, name, args, label=None):
        return value(self.run([(name, args)])[0], label or name)

    def sync_until_settled(self, label):
        """cloud_sync_now until nothing waits (a tag operation ends its pass, so the work behind it goes next)."""
        for runs in range(1, 4):
            summary = self.one("cloud_sync_now", {}, f"{label} sync {runs}") or {}
            if summary.get("pendingCount") == 0:
                return runs, summary
        return None, {}

    def entries(self, ids):
        answers = self.run([("get_entry", {"id": i}) for i in ids])
        return {i: value(a, f"get_entry {i}") for i, a in zip(ids, answers)}


def shared(entry):
    """What both devices must agree on; children are compared by id."""
    if entry is None:
        return None
    out = {k: v for k, v in entry.items() if k not in LOCAL_ONLY}
    out["children"] = sorted(c["id"] for c in entry.get("children", []))
    out["steps"] = [{k: v for k, v in s.items() if k not in LOCAL_ONLY} for s in entry.get("steps", [])]
    return out


def write_on_a(a):
    """Every kind of entry; answers the ids of the live and trashed entries, the purged id and the letter's."""
    ids = {}

    def create(name, **members):
        entry = a.one("create_entry", {"input": members}, f"create {name}")
        ids[name] = entry["id"]
        return entry["id"]

    page = a.one("get_or_create_journal", {"input": {"localDate": "2024-05-01", "tzOffsetMinutes": 0}}, "page")
    ids["page"] = page["id"]
    create("mood", kind="mood", title="calm", mood=4, parentId=ids["page"])
    for n in range(8):
        create(f"thought{n}", kind="thought", title=f"thought {n}", body=f"idea number {n}",
               tags=["work"] if n % 2 == 0 else ["home", "work"], starred=n == 3)
    for n in range(4):
        create(f"moment{n}", kind="moment", title=f"moment {n}", body="a moment", tags=["home"])
    for n in range(4):
        create(f"memory{n}", kind="memory", title=f"memory {n}", body="long ago", occurredAt=NOW - 400 * DAY,
               occurredPrecision="day")
    create("experience", kind="experience", title="trip", body="the trip", occurredAt=NOW - 30 * DAY,
           endedAt=NOW - 20 * DAY)
    dream = create("dream", kind="dream", title="Marathon", body="run far", status="active", starred=True)
    goal = create("goal", kind="goal", title="Run 5k", status="active", parentId=dream)
    for n in range(3):
        a.one("add_plan_step", {"input": {"goalId": goal, "title": f"step {n}"}}, f"step {n}")
    create("draft", kind="letter", title="Dear me", body="a draft", status="draft")
    create("letter", kind="letter", title="To the future", body=f"the {SECRET} words", status="sealed",
           unlockAt=NOW + 365 * DAY)
    create("reflection", kind="reflection", title="looking back", body="thoughts")
    create("trashed", kind="thought", title="to the trash", body="gone soon")
    create("purged", kind="memory", title="to be purged", body="gone for good")
    a.one("delete_entry", {"id": ids["trashed"]}, "trash")
    a.one("delete_entry", {"id": ids["purged"]}, "trash before purge")
    a.one("purge_entry", {"id": ids["purged"]}, "purge")
    purged = ids.pop("purged")
    return ids, purged


def compare(label, mine, theirs, ids):
    for name, entry_id in ids.items():
        expect(f"{label}: {name}", shared(theirs.get(entry_id)), shared(mine.get(entry_id)))


def secret_in_files(device):
    for path in glob.glob(os.path.join(device.data, "**", "*"), recursive=True):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                if SECRET.encode() in f.read():
                    return path
    return None


def soon_open(a, b):
    """A letter sealed to unlock in 2 s reaches B locked, and B's syncs open it once the time has passed."""
    unlock = int(time.time() * 1000) + 2000
    letter = a.one("create_entry", {"input": {"kind": "letter", "title": "Soon", "body": "opens soon",
                                               "status": "sealed", "unlockAt": unlock}}, "A seals a near letter")
    a.sync_until_settled("A with the near letter")
    b.sync_until_settled("B with the near letter")
    while time.time() * 1000 <= unlock + 50:
        time.sleep(0.05)  # the wall clock passing the unlock time: what the run waits for
    body = None
    for _ in range(3):
        b.one("cloud_sync_now", {}, "B after the unlock time")
        body = (b.one("get_entry", {"id": (letter or {}).get("id")}, "B reads the near letter") or {}).get("body")
        if body:
            break
    expect("the near letter opened on B", body, "opens soon")


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    fake = Fake(fake_path)
    try:
        fake.ask("add-user alice@example.com alice pw-alice-123")
        a = Device(tool, work, "a", fake)
        b = Device(tool, work, "b", fake)
        sign_in = [("set_cloud_enabled", {"enabled": True}),
                   ("cloud_sign_in_with_identifier", {"identifier": "alice", "password": "pw-alice-123"})]

        # A: an empty journal's first sync makes it ready to push; then everything it writes is queued.
        for answer, name in zip(a.run(sign_in + [("cloud_sync_now", {})]), ("enable", "sign in", "first sync")):
            value(answer, f"A {name}")
        ids, purged = write_on_a(a)
        runs, summary = a.sync_until_settled("A")
        expect("A pushed everything", (runs, summary.get("conflictCount")), (1, 0))
        expect("A pushed every operation", summary.get("applied", 0) >= len(ids), True)
        expect("pushes reached the fake", fake.ask("requests /rest/v1/rpc/sync_push")["count"] >= 1, True)

        # B: the same account on another device.
        for answer, name in zip(b.run(sign_in + [("cloud_sync_now", {})]), ("enable", "sign in", "first sync")):
            value(answer, f"B {name}")
        on_a = a.entries(list(ids.values()))
        on_b = b.entries(list(ids.values()))
        letter = ids.pop("letter")
        compare("B has A's entry", on_a, on_b, ids)
        expect("B lacks the purged entry", b.run([("get_entry", {"id": purged})])[0].get("ok"), False)
        expect("B's trash", [e["id"] for e in b.one("list_entries", {"query": {"deleted": True}})["items"]],
               [ids["trashed"]])
        expect("A's tags on B", b.one("list_tags", {}), a.one("list_tags", {}))
        # The sealed letter: its shell, never its body.
        sealed = on_b[letter] or {}
        expect("the sealed letter on B", (sealed.get("title"), sealed.get("body"), sealed.get("sealed")),
               ("To the future", "", True))
        expect("B searches no secret", b.one("search", {"query": {"text": SECRET}}), [])
        expect("the secret in B's files", secret_in_files(b), None)
        expect("the secret in A's files", secret_in_files(a) is not None, True)

        # B: a tag renamed, ten edits, two entries trashed.
        edited = [ids[f"thought{n}"] for n in range(8)] + [ids["moment0"], ids["dream"]]
        trashed = [ids["memory0"], ids["moment3"]]
        calls = [("rename_tag", {"from": "work", "to": "job"})]
        calls += [("update_entry", {"id": i, "expectedRevision": on_b[i]["revision"],
                                    "patch": {"title": on_b[i]["title"] + " (edited on B)"}}) for i in edited]
        calls += [("delete_entry", {"id": i}) for i in trashed]
        for answer, (name, _) in zip(b.run(calls), calls):
            value(answer, f"B {name}")
        runs, summary = b.sync_until_settled("B")
        # The tag operation travels alone and ends its pass; the edits of its members follow in the next run.
        expect("B's runs", (runs, summary.get("conflictCount")), (2, 0))

        summary = a.one("cloud_sync_now", {}, "A sync after B") or {}
        # Exactly B's changes: the ten edits (every holder of the renamed tag among them) and the two trashed.
        expect("A's pull after B", (summary.get("pulled"), summary.get("applied"), summary.get("pendingCount"),
                                    summary.get("conflictCount")), (12, 12, 0, 0))
        on_a = a.entries(list(ids.values()))
        on_b = b.entries(list(ids.values()))
        compare("A has B's entry", on_b, on_a, ids)
        for i in edited:
            expect(f"edit of {i} on A", (on_a.get(i) or {}).get("title", "").endswith("(edited on B)"), True)
        for i in trashed:
            expect(f"trash of {i} on A", (on_a.get(i) or {}).get("deletedAt") is not None, True)
        tags = {t["name"] if isinstance(t, dict) else t for t in a.one("list_tags", {}) or []}
        expect("the renamed tag on A", ("job" in str(tags), "work" in str(tags)), (True, False))
        expect("A's tags equal B's", a.one("list_tags", {}), b.one("list_tags", {}))
        expect("A's trash", sorted(e["id"] for e in a.one("list_entries", {"query": {"deleted": True}})["items"]),
               sorted([ids["trashed"]] + trashed))
        expect("the secret in B's files at the end", secret_in_files(b), None)
        soon_open(a, b)
        for device, name in ((a, "A"), (b, "B")):
            end = device.one("cloud_sync_now", {}, f"{name} at the end") or {}
            expect(f"{name} at the end: nothing waits", (end.get("pendingCount"), end.get("conflictCount")), (0, 0))
    finally:
        fake.close()
        subprocess.run(["rm", "-rf", work], check=False)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
