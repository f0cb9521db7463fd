#!/usr/bin/env python3
"""A data-folder move and an export killed part-way (kill -9, as a crash or a power cut would end them).

A journal of about 60 MB (photos that hardly compress) is moved once to learn how long a move takes; then the same
move is started again and again and killed at points spread over that time. After each kill the next start of
tw-invoke on the old folder must leave the chosen folder as it was before the move (gone when the move made it,
empty when it existed, a file the person put there meanwhile still there), and the same move must then succeed.
A kill that came after the move had switched leaves the registry naming the new folder, which then opens.
Exports into a folder of the person's are killed the same way: the next start removes the hidden temporary
archive, and the archive in the destination stays whole (the earlier one, or the new one when the kill came
after it was renamed into place).

Usage: tw-storage-kills.py PATH/TO/tw-invoke
"""
import hashlib
import json
import os
import shutil
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_kit import Device, expect, noise_png, outcome, value  # noqa: E402

PHOTOS = 12
MOVE_ROUNDS = 16
EXPORT_ROUNDS = 6


class Journal(Device):
    def value(self, call, name):
        return value(self.run([call])[0], name)

    def entries(self):
        page = self.value(("list_entries", {"query": {"limit": 100}}), "list entries")
        return sorted(item["id"] for item in page["items"])


def registry_folder(config):
    """The folder the registry's DataDirectory names, or None."""
    path = os.path.join(config, "tarnwick-registry", "HKEY_CURRENT_USER", "Software", "Tarnwick",
                        "DataDirectory.value")
    try:
        with open(path, "rb") as file:
            data = file.read()
    except FileNotFoundError:
        return None
    return data[4:].decode("utf-16-le").rstrip("\0")


def forget_registry(config):
    shutil.rmtree(os.path.join(config, "tarnwick-registry"), ignore_errors=True)


def timed(journal, calls):
    started = time.monotonic()
    answers = journal.run(calls)
    return time.monotonic() - started, answers


def kill_after(journal, calls, seconds):
    proc = journal.start(calls)
    time.sleep(seconds)  # a crash at an arbitrary moment, not a wait for a state
    proc.kill()
    proc.wait()


def moved_layout(folder):
    """What a finished move leaves: the marker and the one generation it names."""
    try:
        names = sorted(os.listdir(folder))
        with open(os.path.join(folder, ".tw-active")) as marker:
            active = marker.read()
    except OSError:
        return False
    return names == sorted([".tw-active", active]) and active.startswith(".tw-data-")


def kill_points(journal, seconds, rounds):
    """Moments spread over the part of a run of `seconds` that comes after tw-invoke's own start."""
    start, _ = timed(journal, [("get_app_info", {})])
    start = min(start, seconds * 0.8)
    return [start + (seconds - start) * (round_ + 0.5) / rounds for round_ in range(rounds)]


def move_rounds(journal, root, config, ids):
    target = os.path.join(root, "moved")
    seconds, answers = timed(journal, [("set_data_directory", {"path": target})])
    value(answers[0], "the first move")
    shutil.rmtree(target)
    forget_registry(config)
    print(f"a whole move takes {seconds:.2f} s")
    interrupted = 0
    for round_, point in enumerate(kill_points(journal, seconds, MOVE_ROUNDS)):
        existed = round_ % 2 == 1
        if existed:
            os.mkdir(target, 0o700)
        kill_after(journal, [("set_data_directory", {"path": target})], point)
        if registry_folder(config) == target:
            expect(f"round {round_}: the switched folder holds the moved journal", moved_layout(target), True)
        else:
            left = os.path.isdir(target) and len(os.listdir(target)) > 0
            interrupted += left
            placed = round_ % 3 == 0 and os.path.isdir(target)
            if placed:
                with open(os.path.join(target, "notes.txt"), "w") as file:
                    file.write("the person's own file")
            journal.value(("get_app_info", {}), f"round {round_}: the start after the kill")
            if placed:
                expect(f"round {round_}: the start keeps what the person put there",
                       sorted(os.listdir(target)), ["notes.txt"])
                os.remove(os.path.join(target, "notes.txt"))
                if not existed and not os.listdir(target):
                    os.rmdir(target)
            elif existed:
                expect(f"round {round_}: the existing folder is empty again", os.listdir(target), [])
            else:
                expect(f"round {round_}: the folder the move made is gone", os.path.exists(target), False)
            expect(f"round {round_}: no move record is left", os.path.exists(os.path.join(journal.data,
                                                                                           ".tw-move-intent")), False)
            retried = journal.run([("set_data_directory", {"path": target})])[0]
            expect(f"round {round_}: the same move then succeeds", retried.get("ok"), True)
            expect(f"round {round_}: the retried move's folder", moved_layout(target), True)
        expect(f"round {round_}: the moved journal opens whole",
               Journal(journal.tool, target, journal.env["HOME"]).entries() if os.path.isdir(target) else None, ids)
        shutil.rmtree(target, ignore_errors=True)
        forget_registry(config)
    expect(f"the old journal is whole after {MOVE_ROUNDS} kills", journal.entries(), ids)
    print(f"{interrupted} of {MOVE_ROUNDS} kills left a part-made copy behind")
    expect("some kill landed while the move was copying", interrupted > 0, True)


def export_rounds(journal, root):
    folder = os.path.join(root, "exports")
    os.mkdir(folder)
    archive = os.path.join(folder, "journal.tarnwick")
    seconds, answers = timed(journal, [("export_backup", {"path": archive})])
    value(answers[0], "the first export")
    with open(archive, "rb") as file:
        digest = hashlib.sha256(file.read()).hexdigest()
    print(f"a whole export takes {seconds:.2f} s")
    interrupted = 0
    for round_, point in enumerate(kill_points(journal, seconds, EXPORT_ROUNDS)):
        kill_after(journal, [("export_backup", {"path": archive})], point)
        interrupted += any(name.endswith(".partial") for name in os.listdir(folder))
        journal.value(("get_app_info", {}), f"export round {round_}: the start after the kill")
        expect(f"export round {round_}: the folder holds only the finished archive", os.listdir(folder),
               ["journal.tarnwick"])
        with open(archive, "rb") as file:
            same = hashlib.sha256(file.read()).hexdigest() == digest
        # A kill after the rename leaves the new archive, finished: either way the destination is whole.
        expect(f"export round {round_}: the archive is the earlier one or a finished new one",
               same or zipfile.ZipFile(archive).testzip() is None, True)
    print(f"{interrupted} of {EXPORT_ROUNDS} kills left a temporary archive behind")
    expect("some kill landed while the export was writing", interrupted > 0, True)


def main():
    tool = sys.argv[1]
    root = tempfile.mkdtemp(prefix="tw-storage-kills-")
    try:
        config = os.path.join(root, "config")
        journal = Journal(tool, os.path.join(root, "journal"), os.path.join(root, "home"))
        journal.env["XDG_CONFIG_HOME"] = config
        work = os.path.join(root, "work")
        os.mkdir(work)
        for index in range(PHOTOS):
            entry = journal.value(("create_entry", {"input": {"kind": "moment", "title": f"photo {index}"}}),
                                  f"entry {index}")["id"]
            path = os.path.join(work, f"photo-{index}.png")
            with open(path, "wb") as file:
                file.write(noise_png(1700, 1150, index))
            journal.value(("add_attachment", {"input": {"entryId": entry, "source": {"type": "path", "path": path}}}),
                          f"photo {index}")
        shutil.rmtree(work)
        ids = journal.entries()
        expect("the journal holds its entries", len(ids), PHOTOS)
        move_rounds(journal, root, config, ids)
        export_rounds(journal, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
