#!/usr/bin/env python3
"""A second device pulls an account's library: tw-invoke --test-ca against tw-cloud-fake.

The fake's library holds 1,000 records of every kind (trashed entries, tombstones, plan steps, tags, a sealed
letter, children); an empty journal signs in and syncs, and list_entries, get_entry and search then show each
record's content. The fake then changes ten records, and the next sync applies exactly those.

Usage: tw-cloud-pull.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_kit import Device, Fake, expect, outcome, value  # noqa: E402

DAY = 86_400_000
# The journal's trash keeps entries for a while after their deletion on the wall clock: stay close to it.
BASE = int(time.time() * 1000) - DAY


def entry(kind, dimension, n, **members):
    at = BASE - n * 3_600_000
    record = {
        "recordType": "entry", "id": str(uuid.uuid4()), "kind": kind, "dimension": dimension, "revision": 1,
        "syncVersion": str(uuid.uuid4()), "title": f"rec-{n}", "occurredAt": at, "occurredPrecision": "minute",
        "endedAt": None, "localDate": None, "mood": None, "status": None, "unlockAt": None, "openedAt": None,
        "starred": n % 7 == 0, "parentId": None, "clientRequestId": None, "createdAt": at, "updatedAt": at,
        "deletedAt": None, "sealedLocked": False,
        "payload": {"mode": "plaintext", "body": f"body zebra{n:04d}", "bodyFormat": "plain", "meta": {}},
        "tags": [], "planSteps": [], "attachments": [],
    }
    record.update(members)
    return record


def library():
    """1,000 records: 20 shapes, 50 of each."""
    records = []
    n = 0

    def add(record):
        nonlocal n
        records.append(record)
        n += 1
        return record

    for round_no in range(50):
        day = f"{2020 + round_no // 12:04d}-{round_no % 12 + 1:02d}-{round_no % 28 + 1:02d}"
        page = add(entry("journal", "present", n, localDate=day))
        add(entry("mood", "present", n, mood=round_no % 5 + 1, parentId=page["id"]))
        dream = add(entry("dream", "future", n, status="active"))
        goal = entry("goal", "future", n, status="active", parentId=dream["id"])
        goal["planSteps"] = [{"id": str(uuid.uuid4()), "entryId": goal["id"], "title": f"step {s}", "doneAt": None,
                              "dueAt": None, "position": float(s), "createdAt": BASE, "updatedAt": BASE}
                             for s in range(2)]
        add(goal)
        letter = add(entry("letter", "future", n, status="draft"))
        add(entry("reflection", "past", n, parentId=letter["id"]))
        add(entry("memory", "past", n))
        add(entry("experience", "past", n, endedAt=BASE))
        add(entry("decision", "past", n))
        add(entry("review", "past", n))
        add(entry("thought", "present", n, tags=[{"displayName": "work", "tagKey": "work"}]))
        add(entry("moment", "present", n, tags=[{"displayName": "Home", "tagKey": "home"},
                                                 {"displayName": "work", "tagKey": "work"}]))
        add(entry("memory", "past", n, deletedAt=BASE - DAY))
        add(entry("thought", "present", n, deletedAt=BASE - DAY))
        for _ in range(5):
            add({"recordType": "tombstone", "id": str(uuid.uuid4()), "kind": "memory", "deletedAt": BASE - DAY,
                 "purgedAt": BASE})
        if round_no == 0:
            add(entry("letter", "future", n, status="sealed", unlockAt=BASE + 10_000 * DAY))
        else:
            add(entry("thought", "present", n))
    return records


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    os.environ["HOME"] = os.path.join(work, "home")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TARNWICK_TEST_CA_FILE"):
        os.environ.pop(name, None)
    fake = Fake(fake_path)
    os.environ["TARNWICK_SUPABASE_URL"] = fake.info["url"]
    os.environ["TARNWICK_SUPABASE_ANON_KEY"] = fake.info["anonKey"]
    ca = fake.info["caFile"]
    journal = Device(tool, os.path.join(work, "journal"), os.environ["HOME"], ca=ca)
    try:
        account = fake.ask("add-user bob@example.com bob pw-bob-123")["userId"]
        records = library()
        expect("record count", len(records), 1000)
        path = os.path.join(work, "library.jsonl")
        with open(path, "w") as out:
            for record in records:
                out.write(json.dumps(record) + "\n")
        expect("loaded", fake.ask(f"load {account} {path}").get("put"), 1000)

        entries = [r for r in records if r["recordType"] == "entry"]
        live = [r for r in entries if r["deletedAt"] is None]
        trashed = [r for r in entries if r["deletedAt"] is not None]
        calls = [("set_cloud_enabled", {"enabled": True}),
                 ("cloud_sign_in_with_identifier", {"identifier": "bob", "password": "pw-bob-123"}),
                 ("cloud_sync_now", {})]
        calls += [("list_entries", {"query": {"limit": 200}})]
        calls += [("list_entries", {"query": {"deleted": True, "limit": 200}})]
        calls += [("get_entry", {"id": r["id"]}) for r in entries]
        probes = [r for r in live if not (r["kind"] == "letter" and r["status"] == "sealed")][::41]
        calls += [("search", {"query": {"text": r["payload"]["body"].split()[1]}}) for r in probes]
        answers = journal.run(calls)
        expect("answers", len(answers), len(calls))
        value(answers[2], "first sync")
        expect("trash listed", len(value(answers[4], "trash")["items"]), len(trashed))
        shown = {}
        for record, answer in zip(entries, answers[5:5 + len(entries)]):
            got = value(answer, f"get_entry {record['title']}")
            if got is not None:
                shown[record["id"]] = got
        expect("every entry", len(shown), len(entries))
        for record in entries:
            got = shown.get(record["id"], {})
            sealed = record["status"] == "sealed"
            want_body = "" if sealed else record["payload"]["body"]
            expect(f"{record['title']} content", (got.get("title"), got.get("body"), got.get("kind")),
                   (record["title"], want_body, record["kind"]))
            expect(f"{record['title']} parent", got.get("parentId"), record["parentId"])
            if not sealed:
                expect(f"{record['title']} tags", sorted(got.get("tags", [])),
                       sorted(t["displayName"] for t in record["tags"]))
                expect(f"{record['title']} steps", len(got.get("steps") or []), len(record["planSteps"]))
        for record, answer in zip(probes, answers[5 + len(entries):]):
            hits = value(answer, f"search {record['title']}") or []
            expect(f"search {record['title']}", [h["entry"]["id"] for h in hits], [record["id"]])

        changed = live[100:110]
        for record in changed:
            record["title"] += " (changed)"
            fake.ask(f"put {account} {json.dumps(record)}")
        answers = journal.run([("cloud_sync_now", {})] + [("get_entry", {"id": r["id"]}) for r in changed])
        summary = value(answers[0], "second sync") or {}
        expect("exactly the changes", (summary.get("pulled"), summary.get("applied")), (10, 10))
        expect("nothing waits at the end", summary.get("pendingCount"), 0)
        for record, answer in zip(changed, answers[1:]):
            expect(f"{record['title']}", (value(answer, "changed") or {}).get("title"), record["title"])
    finally:
        fake.close()
        subprocess.run(["rm", "-rf", work], check=False)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
