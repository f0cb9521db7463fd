#!/usr/bin/env python3
"""Photos travel between two journals: tw-invoke --test-ca against tw-cloud-fake.

A adds a moment with three images (PNG, JPEG, WebP) and a memory with one, and the same photo once more; it syncs,
and the same bytes are uploaded once. B syncs and holds the same bytes (the same SHA-256) under names of its own.
A replaces one image; B follows. Then B is killed (kill -9) in the middle of its download stage twenty times, each
time with new photos waiting; after the next sync every attachment row has its file and every file its row.

Usage: tw-cloud-photos.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake
"""
import glob
import hashlib
import json
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
from run_kit import Fake, expect, outcome, value  # noqa: E402

DAY = 86_400_000


def png(seed, size):
    header = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + struct.pack(">II", 64, 48) + bytes([8, 6, 0, 0, 0])
    return header + b"\0\0\0\0" + random.Random(seed).randbytes(size)


def jpeg(seed, size):
    return b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + random.Random(seed).randbytes(size)


def webp(seed, size):
    body = b"WEBPVP8 " + random.Random(seed).randbytes(size)
    return b"RIFF" + struct.pack("<I", len(body)) + body


class Device(run_kit.Device):
    """One journal with its own home (its own device id and session)."""

    def __init__(self, tool, work, name, fake):
        super().__init__(tool, os.path.join(work, name, "journal"), os.path.join(work, name, "home"), fake=fake)

    def value(self, call, name):
        return value(self.run([call])[0], name)

    def database(self):
        found = glob.glob(os.path.join(self.data, "**", "tarnwick.sqlite3"), recursive=True)
        return found[0] if found else None

    def query(self, sql):
        db = self.database()
        if db is None:
            return []
        connection = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
        try:
            return connection.execute(sql).fetchall()
        finally:
            connection.close()

    def attachments(self):
        """{attachment id: (file name, sha256)} of the live rows."""
        return {row[0]: (row[1], row[2]) for row in self.query("SELECT id, file_name, sha256 FROM attachments")}

    def files(self):
        db = self.database()
        folder = os.path.join(os.path.dirname(db), "attachments")
        return {name: hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
                for name in os.listdir(folder)}


def sign_in(device, username, password):
    device.run([("set_cloud_enabled", {"enabled": True}),
                ("cloud_sign_in_with_identifier", {"identifier": username, "password": password})])


def wire_entry(kind, dimension, title, attachments=()):
    at = int(time.time() * 1000) - DAY
    return {"recordType": "entry", "id": str(uuid.uuid4()), "kind": kind, "dimension": dimension, "revision": 1,
            "syncVersion": str(uuid.uuid4()), "title": title, "occurredAt": at, "occurredPrecision": "minute",
            "endedAt": None, "localDate": None, "mood": None, "status": None, "unlockAt": None, "openedAt": None,
            "starred": False, "parentId": None, "clientRequestId": None, "createdAt": at, "updatedAt": at,
            "deletedAt": None, "sealedLocked": False,
            "payload": {"mode": "plaintext", "body": "", "bodyFormat": "plain", "meta": {}},
            "tags": [], "planSteps": [], "attachments": list(attachments)}


def add_photo(device, work, entry, data, name):
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        out.write(data)
    return device.value(("add_attachment", {"input": {"entryId": entry, "source": {"type": "path", "path": path}}}),
                        f"add {name}")["id"]


def shas_of(device, entry):
    return sorted(row[0] for row in device.query(f"SELECT sha256 FROM attachments WHERE entry_id = '{entry}'"))


def consistent(device, name):
    """Every attachment row has its file with its bytes, and every file has its row."""
    rows = device.attachments()
    files = device.files()
    expect(f"{name}: no row without its file", sorted(n for n, _ in rows.values() if n not in files), [])
    expect(f"{name}: no file without a row", sorted(set(files) - {n for n, _ in rows.values()}), [])
    expect(f"{name}: files hold their rows' bytes",
           sorted(n for n, sha in rows.values() if n in files and files[n] != sha), [])


def two_journals(work, fake, a, b, account):
    moment = a.value(("create_entry", {"input": {"kind": "moment", "title": "A day at the lake"}}), "A's moment")["id"]
    memory = a.value(("create_entry", {"input": {"kind": "memory", "title": "Grandmother's garden"}}),
                     "A's memory")["id"]
    pictures = {"lake.png": png(1, 300_000), "boat.jpg": jpeg(2, 200_000), "sky.webp": webp(3, 100_000)}
    for name, data in pictures.items():
        add_photo(a, work, moment, data, name)
    garden = png(4, 150_000)
    add_photo(a, work, memory, garden, "garden.png")
    add_photo(a, work, memory, pictures["lake.png"], "lake-again.png")  # the same photo twice
    a.value(("cloud_sync_now", {}), "A syncs")
    lake_key = f"user/{account}/attachments/{hashlib.sha256(pictures['lake.png']).hexdigest()}"
    expect("the same photo uploaded once",
           fake.ask(f"requests /storage/v1/object/journal-attachments/{lake_key}")["count"], 1)
    expect("stored objects", fake.ask(f"blobs {account}"), {"objects": 4, "blobs": 4})

    b.value(("cloud_sync_now", {}), "B syncs")
    expect("B's moment", shas_of(b, moment), sorted(hashlib.sha256(d).hexdigest() for d in pictures.values()))
    expect("B's memory", shas_of(b, memory),
           sorted(hashlib.sha256(d).hexdigest() for d in (garden, pictures["lake.png"])))
    a_names = {n for n, _ in a.attachments().values()}
    expect("B's own names", sorted(n for n, _ in b.attachments().values() if n in a_names), [])
    consistent(b, "B after its sync")

    # A replaces the boat by a new picture; B follows.
    boat_id = next(i for i, (_, sha) in a.attachments().items() if sha == hashlib.sha256(pictures["boat.jpg"]).hexdigest())
    a.value(("delete_attachment", {"id": boat_id}), "A deletes the boat")
    ship = jpeg(5, 250_000)
    add_photo(a, work, moment, ship, "ship.jpg")
    a.value(("cloud_sync_now", {}), "A syncs the replacement")
    b.value(("cloud_sync_now", {}), "B follows")
    expect("B follows the replacement", shas_of(b, moment),
           sorted(hashlib.sha256(d).hexdigest() for d in (pictures["lake.png"], pictures["sky.webp"], ship)))
    b.value(("list_entries", {"query": {"limit": 10}}), "B lists")  # a journal command drains the removal queue
    consistent(b, "B after the replacement")


def kill_during_downloads(work, fake, b, account, rounds=20):
    """New photos wait in the cloud each round; B is killed once its download stage has begun."""
    rng = random.Random(7)
    killed_mid_stage = 0
    for round_no in range(rounds):
        entry = str(uuid.uuid4())
        at = int(time.time() * 1000) - DAY
        attachments = []
        for n in range(4):
            data = png(1000 + round_no * 10 + n, 400_000)
            path = os.path.join(work, f"round-{round_no}-{n}.png")
            with open(path, "wb") as out:
                out.write(data)
            blob = fake.ask(f"put-blob {account} {path}")
            os.remove(path)
            attachments.append({"id": str(uuid.uuid4()), "entryId": entry, "blobId": blob["blobId"],
                                "objectKey": blob["objectKey"], "sha256": blob["sha256"], "codec": "plain",
                                "blobState": "available", "kind": "image", "originalName": f"{n}.png",
                                "mime": "image/png", "sizeBytes": blob["sizeBytes"], "width": 64, "height": 48,
                                "caption": "", "position": float(n), "createdAt": at, "clientRequestId": None})
        record = dict(wire_entry("moment", "present", f"round {round_no}", attachments), id=entry)
        fake.ask(f"put {account} {json.dumps(record)}")
        waiting = f"SELECT count(*) FROM cloud_attachment_remote WHERE entry_id = '{entry}'"
        proc = b.start([("cloud_sync_now", {})])
        deadline = time.time() + 30
        while time.time() < deadline and proc.poll() is None:
            try:
                if b.query(waiting)[0][0] > 0:
                    break
            except sqlite3.Error:
                pass
            time.sleep(0.005)
        time.sleep(rng.uniform(0.0, 0.06))
        if proc.poll() is None:
            killed_mid_stage += 1
            os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=30)
    print(f"B killed during its download stage in {killed_mid_stage} of {rounds} rounds")
    expect("killed in the middle of the stage", killed_mid_stage >= rounds // 2, True)
    # Up to 32 downloads a run: enough runs for every waiting photo.
    for _ in range(5):
        b.value(("cloud_sync_now", {}), "B syncs after the kills")
    pending = b.query("SELECT count(*) FROM cloud_attachment_remote WHERE cached = 0")[0][0]
    expect("every photo downloaded", pending, 0)
    consistent(b, "B after the kills")


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    fake = Fake(fake_path)
    try:
        account = fake.ask("add-user pat@example.com pat pw-pat-123")["userId"]
        a = Device(tool, work, "a", fake)
        b = Device(tool, work, "b", fake)
        sign_in(a, "pat", "pw-pat-123")
        sign_in(b, "pat", "pw-pat-123")
        if "--downloads-only" not in sys.argv:
            two_journals(work, fake, a, b, account)
        kill_during_downloads(work, fake, b, account)
        for device, name in ((a, "A"), (b, "B")):
            # Up to 32 downloads a run: A, which has not synced since the kills began, needs a few.
            for _ in range(5):
                end = device.value(("cloud_sync_now", {}), f"{name} at the end") or {}
                if end.get("pendingCount") == 0:
                    break
            expect(f"{name} at the end: nothing waits", (end.get("pendingCount"), end.get("conflictCount")), (0, 0))
    finally:
        fake.close()
        subprocess.run(["rm", "-rf", work], check=False)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
