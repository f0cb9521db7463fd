#!/usr/bin/env python3
"""Measures tw-invoke adding a large image given as a JSON array of numbers (the form a script writes).

Usage: large_attachment.py <path to tw-invoke> [MiB]      (default 50 MiB: a PNG header, then zeros)

Writes the request line to a temporary file (about 2 bytes of text per image byte), runs tw-invoke on a fresh
data folder with it, and prints the wall time of the whole run and tw-invoke's peak resident memory. A
measurement, not a test: only the answer's success is checked.
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

PNG = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52,
             0, 0, 0x10, 0, 0, 0, 0x0C, 0, 8, 2, 0, 0, 0])


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    tool = os.path.abspath(sys.argv[1])
    size = (int(sys.argv[2]) if len(sys.argv) == 3 else 50) * 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="tw-large-") as work:
        data = os.path.join(work, "journal")
        created = subprocess.run([tool, "--data-dir", data], input=b'{"cmd":"create_entry","args":{"input":'
                                 b'{"kind":"memory","title":"large"}}}\n', capture_output=True, check=True)
        entry_id = created.stdout.split(b'"id":"', 1)[1].split(b'"', 1)[0].decode()
        request = os.path.join(work, "request.jsonl")
        with open(request, "wb") as out:
            out.write(b'{"cmd":"add_attachment","args":{"input":{"entryId":"%s","source":{"type":"bytes",'
                      b'"fileName":"large.png","bytes":[' % entry_id.encode())
            out.write(b",".join(str(b).encode() for b in PNG))
            zeros = b",0" * (1024 * 1024)
            left = size - len(PNG)
            while left > 0:
                step = min(left, 1024 * 1024)
                out.write(zeros[:2 * step])
                left -= step
            out.write(b"]}}}}\n")
        started = time.monotonic()
        with open(request, "rb") as line:
            answer = subprocess.run([tool, "--data-dir", data], stdin=line, capture_output=True)
        elapsed = time.monotonic() - started
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        ok = answer.stdout.startswith(b'{"ok":true')
        print("add_attachment of %d MiB as a JSON array through tw-invoke: %s in %.2f s, peak resident memory %.0f MiB"
              % (size // (1024 * 1024), "ok" if ok else "FAILED", elapsed, peak))
        if not ok:
            print(answer.stdout[:500].decode(errors="replace"), answer.stderr[:500].decode(errors="replace"))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
