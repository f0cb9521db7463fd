#!/usr/bin/env python3
"""The first import of a journal written before sign-in: tw-invoke --test-ca against tw-cloud-fake.

A journal of 5,000 entries (every kind, children of dreams, letters and journal pages, trashed entries, purged
entries as tombstones, tags, plan steps, sealed letters, an opened one with a reflection, a draft letter, an
image) signs in and syncs for the first time; a second, empty journal signed in to the same account then holds the
same entries. A sealed letter whose unlock time has passed (the opened one) goes whole; one still locked goes as a
shell without its words, which stay on the first device; the draft letter goes the ordinary way once the import is
done. When the unlock time of a locked one passes (both clocks moved on two days), the first journal sends its words
without a conflict, and the second reads them and may reply to the letter; ten years on, the last one follows, and
nothing waits on either device. Then, 20 times, a fresh
copy of a journal of 1,500 entries signs in to a new account and is killed (SIGKILL) at a random point of its first
sync; the next sync ends the import with every entry in the library once and no conflict left behind.

Usage: tw-cloud-import.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake [ENTRIES]
"""
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_kit import FAILURES, Device, Fake, expect, outcome, png  # noqa: E402

DAY = 86_400_000
NOW = int(time.time() * 1000)


class Journal(Device):
    """A data directory driven through tw-invoke, with a home of its own: another device."""

    def __init__(self, tool, ca, root):
        super().__init__(tool, os.path.join(root, "journal"), os.path.join(root, "home"), ca=ca, timeout=900)

    def import_state(self):
        """"none", "unfinished <items by state>" or "finished", read from the journal file."""
        path = os.path.join(self.data, "tarnwick.sqlite3")
        if not os.path.exists(path):
            return "none"
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            job = db.execute("SELECT last_imported_at FROM cloud_import_job").fetchall()
            if not job:
                return "none"
            if job[0][0] is not None:
                return "finished"
            states = db.execute("SELECT state, count(*) FROM cloud_import_items GROUP BY state").fetchall()
            return "unfinished " + ",".join(f"{s}:{n}" for s, n in sorted(states))

    def run(self, calls):
        """The answers so far when tw-invoke fails midway (the failure counted)."""
        done = self.finished(calls, check=False)
        if done.returncode != 0:
            FAILURES.append("tw-invoke")
            print(f"FAIL tw-invoke exited {done.returncode} after {len(done.stdout.splitlines())} of {len(calls)}"
                  f" answers ({calls[0][0]} ...): {done.stderr[-600:]}")
        return [json.loads(line) for line in done.stdout.splitlines()]

    def values(self, calls, name):
        answers = self.run(calls)
        expect(f"{name}: answers", len(answers), len(calls))
        out = []
        for (cmd, _), answer in zip(calls, answers):
            if not answer.get("ok"):
                FAILURES.append(f"{name}: {cmd}")
                print(f"FAIL {name}: {cmd}: {answer}")
            out.append(answer.get("value"))
        return out


def letter(title, unlock_at):
    return ("create_entry", {"input": {"kind": "letter", "title": title, "body": f"words of the {title}",
                                       "status": "sealed", "unlockAt": unlock_at}})


def write_journal(journal, count, work):
    """About `count` entries written before sign-in, the first of them two days ago (so that a letter sealed
    then has come open by now). Answers {id: (kind, title, body, parentId)} of every entry as the cloud holds
    it after the first import (a letter still locked goes without its words) and the ids purged (tombstones)."""
    photo = os.path.join(work, "photo.png")
    with open(photo, "wb") as out:
        out.write(png(3, 2, b"\x30\x80\xc0"))
    kinds = ["memory", "experience", "decision", "review", "thought", "moment", "mood", "dream"]
    journal.clock = NOW - 2 * DAY
    calls = [letter("sealed letter", NOW + 3650 * DAY), letter("letter opening in a day", NOW + DAY),
             letter("opened letter", NOW - DAY),
             ("create_entry", {"input": {"kind": "letter", "title": "draft letter", "body": "draft body"}})]
    for day in range(1, 11):
        calls.append(("get_or_create_journal", {"input": {"localDate": f"2024-03-{day:02d}", "tzOffsetMinutes": 0}}))
    while len(calls) < count * 3 // 4:
        n = len(calls)
        kind = kinds[n % len(kinds)]
        extra = {"mood": n % 5 + 1} if kind == "mood" else {}
        calls.append(("create_entry", {"input": {"kind": kind, "title": f"{kind} {n}", "body": f"body of {n}",
                                                 "tags": [f"t{n % 13}"], "starred": n % 5 == 0, **extra}}))
    made = journal.values(calls, "writing")
    entries = {}
    for (cmd, args), value in zip(calls, made):
        if value:
            entries[value["id"]] = (value["kind"], value["title"], value["body"], None)
    dreams = [i for i, e in entries.items() if e[0] == "dream"]
    children = []
    for n in range(count - len(calls)):
        dream = dreams[n % len(dreams)]
        children.append(("create_entry", {"input": {"kind": "goal", "title": f"goal {n}", "body": f"goal body {n}",
                                                    "parentId": dream}}))
    made = journal.values(children, "children")
    for value in made:
        if value:
            entries[value["id"]] = (value["kind"], value["title"], value["body"], value.get("parentId"))
    plain = [i for i, e in entries.items() if e[0] in ("memory", "thought")]
    trashed, purged = plain[0::97], plain[1::89]
    goal = next(i for i, e in entries.items() if e[0] == "goal")
    shaping = [("delete_entry", {"id": i}) for i in trashed + purged]
    shaping += [("purge_entry", {"id": i}) for i in purged]
    shaping.append(("add_attachment", {"input": {"entryId": plain[2], "source": {"type": "path", "path": photo}}}))
    shaping += [("add_plan_step", {"input": {"goalId": goal, "title": f"step {s}"}}) for s in range(3)]
    # Today the opened letter's time has come: it is opened and answered.
    opened = next(i for i, e in entries.items() if e[1] == "opened letter")
    shaping += [("clock", NOW), ("open_letter", {"id": opened}),
                ("create_entry", {"input": {"kind": "reflection", "title": "reply", "body": "reply body",
                                            "parentId": opened}})]
    made = journal.values(shaping, "shaping")
    journal.clock = None
    reply = made[-1] or {}
    entries[reply.get("id")] = ("reflection", "reply", "reply body", opened)
    for i in purged:
        del entries[i]
    for i, e in list(entries.items()):
        if e[0] == "letter" and e[1] != "draft letter":
            # The answers to the writing withheld the words of letters sealed then; only the opened one goes whole.
            entries[i] = e[:2] + (f"words of the {e[1]}" if e[1] == "opened letter" else "",) + e[3:]
    return entries, set(purged)


def sign_in(name):
    return [("set_cloud_enabled", {"enabled": True}),
            ("cloud_sign_in_with_identifier", {"identifier": name, "password": f"pw-{name}-123"})]


def library_ids(fake, account):
    return [r["id"] for r in fake.ask(f"records {account}")["records"]]


def shown(journal, ids, name):
    got = journal.values([("get_entry", {"id": i}) for i in ids], name)
    return {i: (g["kind"], g["title"], g["body"], g.get("parentId")) for i, g in zip(ids, got) if g}


def first_import(tool, fake, ca, work, count):
    account = fake.ask("add-user bob@example.com bob pw-bob-123")["userId"]
    first = Journal(tool, ca, os.path.join(work, "first"))
    expected, purged = write_journal(first, count, work)
    summary = first.values(sign_in("bob") + [("cloud_sync_now", {})], "first sync")[-1] or {}
    ids = library_ids(fake, account)
    expect("library holds each entry once", len(ids), len(set(ids)))
    expect("library", set(ids), set(expected) | purged)
    # Waiting on this device: the words of the two letters still locked (the cloud holds their shells).
    expect("what waits", summary.get("pendingCount"), 2)
    expect("no conflicts", summary.get("conflictCount"), 0)

    second = Journal(tool, ca, os.path.join(work, "second"))
    second.values(sign_in("bob") + [("cloud_sync_now", {})], "second journal")
    expect("second journal", shown(second, list(expected), "second journal entries"), expected)

    # Two days on, on the service and on both devices: the letter that opened in a day is open on the cloud.
    later = next(i for i, e in expected.items() if e[1] == "letter opening in a day")
    fake.ask(f"clock {2 * DAY}")
    first.clock = second.clock = int(time.time() * 1000) + 2 * DAY
    summary = first.values([("cloud_sync_now", {})], "first journal after the unlock")[-1] or {}
    expect("first journal after the unlock: no conflicts", summary.get("conflictCount"), 0)
    expect("first journal after the unlock: its words", shown(first, [later], "first journal's letter"),
           {later: ("letter", "letter opening in a day", "words of the letter opening in a day", None)})
    second.values([("cloud_sync_now", {})], "second journal after the unlock")
    reply = second.values([("create_entry", {"input": {"kind": "reflection", "title": "late reply",
                                                       "parentId": later}})], "a reply on the second journal")
    words = {later: ("letter", "letter opening in a day", "words of the letter opening in a day", None)}
    expect("second journal after the unlock: the letter", shown(second, [later], "second journal's letter"), words)
    expect("second journal after the unlock: a reply", (reply[0] or {}).get("parentId"), later)

    # Ten years on the last letter opens: its words go up too, and nothing waits on either device.
    last = next(i for i, e in expected.items() if e[1] == "sealed letter")
    fake.ask(f"clock {3651 * DAY}")
    first.clock = second.clock = int(time.time() * 1000) + 3651 * DAY
    ends = [first.values([("cloud_sync_now", {})], "first journal ten years on")[-1] or {}]
    ends.append(second.values([("cloud_sync_now", {})], "second journal ten years on")[-1] or {})
    ends[0] = first.values([("cloud_sync_now", {})], "first journal ten years on, again")[-1] or {}
    for name, end in zip(("first", "second"), ends):
        expect(f"{name} journal at the end: nothing waits", end.get("pendingCount"), 0)
        expect(f"{name} journal at the end: no conflicts", end.get("conflictCount"), 0)
    expect("second journal ten years on: the last letter", shown(second, [last], "second journal's last letter"),
           {last: ("letter", "sealed letter", "words of the sealed letter", None)})
    fake.ask("clock 0")


def killed_imports(tool, fake, ca, work, count):
    """20 trials, each on a fresh copy of one journal written before sign-in and a new account: the program is
    killed at a random point of its first sync, then synced again to the end."""
    template = Journal(tool, ca, os.path.join(work, "template"))
    expected, purged = write_journal(template, count, work)
    rng = random.Random(20261214)

    def start_first_sync(name, root):
        shutil.copytree(template.data, os.path.join(root, "journal"))
        journal = Journal(tool, ca, root)
        lines = "\n".join(json.dumps({"cmd": n, "args": a}) for n, a in sign_in(name) + [("cloud_sync_now", {})])
        proc = subprocess.Popen(journal.args(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, text=True, env=journal.env)
        proc.stdin.write(lines + "\n")
        proc.stdin.flush()
        return journal, proc

    # The kill points are spread over the time one whole first sync takes on this machine, so a fast machine
    # kills as often inside the import as a slow one.
    fake.ask("add-user kimtime@example.com kimtime pw-kimtime-123")
    started = time.monotonic()
    _, proc = start_first_sync("kimtime", os.path.join(work, "trial-time"))
    proc.stdin.close()
    proc.wait(timeout=300)
    whole = time.monotonic() - started
    shutil.rmtree(os.path.join(work, "trial-time"), ignore_errors=True)
    states = []
    for trial in range(20):
        name = f"kim{trial}"
        account = fake.ask(f"add-user {name}@example.com {name} pw-{name}-123")["userId"]
        root = os.path.join(work, f"trial-{trial}")
        journal, proc = start_first_sync(name, root)
        time.sleep(rng.uniform(0.05, 0.95) * whole)
        proc.send_signal(signal.SIGKILL)
        proc.wait(timeout=30)
        states.append(journal.import_state())
        summary = journal.values(sign_in(name) + [("cloud_sync_now", {})], f"trial {trial}: sync after the kill")[-1]
        ids = library_ids(fake, account)
        expect(f"trial {trial}: each entry once", len(ids), len(set(ids)))
        expect(f"trial {trial}: library", set(ids), set(expected) | purged)
        expect(f"trial {trial}: no conflicts", (summary or {}).get("conflictCount"), 0)
        expect(f"trial {trial}: finished", journal.import_state(), "finished")
        shutil.rmtree(root, ignore_errors=True)
    print("states after the kills:", states)
    # The kills must have met the import at work, not only the runs after it.
    expect("kills that met an unfinished import", sum(s != "finished" for s in states) >= 10, True)


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    work = tempfile.mkdtemp()
    os.environ["HOME"] = os.path.join(work, "home")
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TARNWICK_TEST_CA_FILE"):
        os.environ.pop(name, None)
    fake = Fake(fake_path)
    os.environ["TARNWICK_SUPABASE_URL"] = fake.info["url"]
    os.environ["TARNWICK_SUPABASE_ANON_KEY"] = fake.info["anonKey"]
    try:
        first_import(tool, fake, fake.info["caFile"], work, count)
        # A smaller journal, so that the kills spread over the backup, the batches and the reconciliation pulls.
        killed_imports(tool, fake, fake.info["caFile"], work, min(count, 1500))
    finally:
        fake.close()
        if not os.environ.get("TW_KEEP"):
            subprocess.run(["rm", "-rf", work], check=False)
        else:
            print("kept", work)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
