#!/usr/bin/env python3
"""The password leaves the program's memory once the sign-in was sent, and the program's memory is not dumped.

A core file is what the program's memory holds, so this reads the same thing without a crash: tw-invoke signs in to
tw-cloud-fake with the core dumps turned on by the person's switch (TARNWICK_CORE_DUMPS=1), then, while it is still
running and signed in, every readable region of its memory is read through /proc/<pid>/mem and searched for the
password's bytes. A second tw-invoke started without the switch has a core size limit of zero and keeps even its own
user out of its memory.

Usage: tw-password-memory.py PATH/TO/tw-invoke PATH/TO/tw-cloud-fake
"""
import json
import os
import secrets
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from run_kit import Device, Fake, expect, outcome, value  # noqa: E402


def memory_holds(pid, needle):
    """Whether any readable mapping of the process holds `needle`."""
    found = False
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(part, 16) for part in fields[0].split("-"))
            if "r" not in fields[1] or (len(fields) > 5 and fields[5] == "[vvar]"):
                continue
            try:
                mem.seek(start)
                found = found or needle in mem.read(end - start)
            except OSError:
                pass  # a region that cannot be read holds nothing a core would
    return found


class Running:
    """tw-invoke kept running between calls, answering one line at a time."""

    def __init__(self, device):
        self.proc = subprocess.Popen(device.args(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=device.env)

    def call(self, name, args):
        self.proc.stdin.write(json.dumps({"cmd": name, "args": args}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def main():
    tool, fake_path = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    fake = Fake(fake_path)
    # Short and long passwords: a short one lives inside its string object, a long one in a buffer of its own.
    passwords = ["pw" + secrets.token_hex(5), "pw-" + secrets.token_hex(24)]
    try:
        for index, password in enumerate(passwords):
            fake.ask(f"add-user user{index}@example.com user{index} {password}")
            device = Device(tool, os.path.join(work, f"journal{index}"), os.path.join(work, f"home{index}"), fake)
            device.env["TARNWICK_CORE_DUMPS"] = "1"
            running = Running(device)
            try:
                value(running.call("set_cloud_enabled", {"enabled": True}), f"user{index} enables the cloud")
                status = value(running.call("cloud_sign_in_with_identifier",
                                            {"identifier": f"user{index}", "password": password}),
                               f"user{index} signs in")
                expect(f"user{index} is signed in", (status or {}).get("session"), "signedIn")
                value(running.call("get_cloud_status", {}), f"user{index} reads the status")
                expect(f"a {len(password)}-character password is gone from memory after the sign-in",
                       memory_holds(running.proc.pid, password.encode()), False)
            finally:
                running.close()

        plain = Device(tool, os.path.join(work, "journal-plain"), os.path.join(work, "home-plain"), fake)
        running = Running(plain)
        try:
            value(running.call("get_app_info", {}), "a start without the switch")
            with open(f"/proc/{running.proc.pid}/limits") as limits:
                core = [line.split()[4:6] for line in limits if line.startswith("Max core file size")]
            expect("the core size limit is zero", core, [["0", "0"]])
            try:
                with open(f"/proc/{running.proc.pid}/mem", "rb"):
                    readable = True
            except PermissionError:
                readable = False
            expect("its memory cannot be read by its own user", readable, False)
        finally:
            running.close()
    finally:
        fake.stop()
    return outcome()


if __name__ == "__main__":
    sys.exit(main())
