"""What the runs that drive Tarnwick's own processes share: the process runs in tests/tools and the window runs in
tests/shell import it (each puts this folder on sys.path relative to its own file).

- expect/value/outcome: a process run's checks. A failed one is printed and counted, and the run goes on, so
  one run shows every fault; outcome() prints the count and gives the run's exit code.
- Fake: the tw-cloud-fake process as the scripts drive it, one JSON line per verb and per answer.
- Device: a journal on a data folder of its own, driven through tw-invoke, with a home of its own (where the
  cloud session and the device id live): another computer of the same account.
- png, noise_png: pictures made here, so no run needs an image file: a small one of one colour, and a large
  one that hardly compresses.
"""
import json
import os
import subprocess
import zlib

FAILURES = []


def expect(name, actual, expected):
    if actual != expected:
        FAILURES.append(name)
        print(f"FAIL {name}\n  expected: {expected!r}\n  actual:   {actual!r}")


def value(answer, name):
    """The value of one tw-invoke answer, or None (and a failure) when the command failed."""
    if not answer.get("ok"):
        FAILURES.append(name)
        print(f"FAIL {name}: {answer}")
        return None
    return answer["value"]


def outcome():
    """The run's exit code after its last check."""
    if FAILURES:
        print(f"{len(FAILURES)} failure(s)")
        return 1
    print("ok")
    return 0


class Fake:
    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)

    def stop(self):
        """Ends the fake after a run that may already have failed: a fake that does not end is killed rather than
        hiding the run's own failure."""
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()


class Device:
    """tw-invoke on `data` with HOME at `home`. With `fake`, the device is pointed at the fake cloud service and
    trusts its CA, and the XDG folders and the test CA of the caller's environment are left out (HOME decides);
    without it, `ca` (if any) is trusted and the caller's environment is kept as it is."""

    def __init__(self, tool, data, home, fake=None, ca=None, timeout=600):
        self.tool, self.data, self.timeout = tool, data, timeout
        self.clock = None  # Unix ms for --clock-ms, or None for the wall clock
        self.env = dict(os.environ, HOME=home)
        self.ca = ca
        if fake is not None:
            self.ca = fake.info["caFile"]
            self.env.update(TARNWICK_SUPABASE_URL=fake.info["url"], TARNWICK_SUPABASE_ANON_KEY=fake.info["anonKey"])
            for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TARNWICK_TEST_CA_FILE"):
                self.env.pop(key, None)
        os.makedirs(home, exist_ok=True)

    def args(self):
        ca = [] if self.ca is None else ["--test-ca", self.ca]
        clock = [] if self.clock is None else ["--clock-ms", str(self.clock)]
        return [self.tool, "--data-dir", self.data] + ca + clock

    @staticmethod
    def lines(calls):
        """One line per call: (command, args), or ("clock", ms) to move the clock of a run under --clock-ms."""
        return "".join(json.dumps({"clock": args} if name == "clock" else {"cmd": name, "args": args}) + "\n"
                       for name, args in calls)

    def finished(self, calls, check=True):
        """The finished tw-invoke process that ran `calls`; with `check`, one that failed raises."""
        return subprocess.run(self.args(), input=self.lines(calls), capture_output=True, text=True,
                              timeout=self.timeout, check=check, env=self.env)

    def run(self, calls):
        """The answers to `calls`, in order."""
        return [json.loads(line) for line in self.finished(calls).stdout.splitlines()]

    def start(self, calls):
        """tw-invoke running `calls` in the background, its answers unread: for a run that is killed midway."""
        proc = subprocess.Popen(self.args(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
                                env=self.env)
        proc.stdin.write(self.lines(calls))
        proc.stdin.close()
        return proc


def png(width, height, colour=b"\x20\x80\xe0"):
    """A small opaque PNG of one colour (RGB bytes)."""
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    rows = b"".join(b"\x00" + colour * width for _ in range(height))
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


def noise_png(width, height, seed):
    """A grey PNG of noise over a gradient that compresses hardly at all: about 5 MB for 1700 by 1150."""
    def chunk(kind, data):
        body = kind + data
        return len(data).to_bytes(4, "big") + body + zlib.crc32(body).to_bytes(4, "big")
    rows = []
    for y in range(height):
        base = (y * 128 // height + seed * 40) % 128
        table = bytes(min(255, base + (r >> 1)) for r in range(256))
        rows.append(b"\x00" + os.urandom(width * 3).translate(table))
    header = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([8, 2, 0, 0, 0])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 1))
            + chunk(b"IEND", b""))
