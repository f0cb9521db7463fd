#!/usr/bin/env python3
"""Measures how long the real program's main thread stalls while a 50 MiB image travels through the bridge.

Usage: bridge_pause.py <path to tarnwick> [MiB]

Under Xvfb through WebKitWebDriver (fresh HOME and XDG folders, as window_kit.py), the page creates an entry and
starts add_attachment with a Uint8Array of the given size (default 50 MiB: a PNG header, then zeros). While the
call runs, the script keeps asking WebKitWebDriver for the window's rectangle, which the program's main thread
answers; the longest of those round trips is the longest pause of the main thread during the call (an upper
bound: the round trip includes WebDriver's own work). It prints that pause, the same round trip before the call,
the call's duration and the program's peak resident memory. A measurement, not a test: nothing is asserted
beyond the call succeeding. Needs Xvfb and WebKitWebDriver.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit as e2e  # noqa: E402


def program_pid(binary):
    target = os.path.realpath(binary)
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % name) == target:
                    return int(name)
            except OSError:
                pass
    return None


def peak_rss_mib(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return None


def round_trip(driver):
    started = time.monotonic()
    driver.request("GET", driver.s("/window/rect"))
    return time.monotonic() - started


def measure(driver, binary, mib):
    driver.start(binary)
    e2e.wait_for(lambda: driver.run_async("return typeof window.tarnwick === 'object';").get("value"), 30,
                 "the bridge in the page")
    created = e2e.invoke(driver, "create_entry", {"input": {"kind": "memory", "title": "large image"}})
    entry_id = created["value"]["id"]
    baseline = max(round_trip(driver) for _ in range(20))

    started = driver.run_async(
        "const size = args[1] * 1024 * 1024; const bytes = new Uint8Array(size);"
        "bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52,"
        "           0, 0, 0x10, 0, 0, 0, 0x0c, 0, 8, 2, 0, 0, 0]);"
        "window.__done = null; window.__started = performance.now();"
        "window.tarnwick.invoke('add_attachment', {input: {entryId: args[0],"
        "  source: {type: 'bytes', bytes, fileName: 'large.png'}}})"
        ".then((value) => { window.__done = {value, ms: performance.now() - window.__started}; },"
        "      (error) => { window.__done = {error, ms: performance.now() - window.__started}; });"
        "return true;", entry_id, mib)
    if started.get("value") is not True:
        raise e2e.Failure("the call did not start: %r" % started)

    longest = 0.0
    deadline = time.monotonic() + 600
    done = None
    while time.monotonic() < deadline:
        longest = max(longest, round_trip(driver))
        done = driver.run_async("return window.__done;").get("value")
        if done:
            break
    if not done or "value" not in done:
        raise e2e.Failure("add_attachment did not succeed: %r" % done)
    pid = program_pid(binary)
    peak = peak_rss_mib(pid) if pid else None
    print("add_attachment of %d MiB through the bridge: %.2f s" % (mib, done["ms"] / 1000))
    print("main thread: longest pause during the call %.0f ms (round trip before the call %.0f ms)"
          % (longest * 1000, baseline * 1000))
    print("program peak resident memory: %s" % ("%.0f MiB" % peak if peak is not None else "unknown"))


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    mib = int(sys.argv[2]) if len(sys.argv) == 3 else 50
    if shutil.which("Xvfb") is None or shutil.which("WebKitWebDriver") is None:
        print("skipped: Xvfb or WebKitWebDriver is missing")
        return e2e.SKIP
    root = tempfile.mkdtemp(prefix="tw-pause-")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], mode=0o700)
    env["GSETTINGS_BACKEND"] = "memory"
    processes = []
    try:
        xvfb, display = e2e.start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        port = e2e.free_port()
        driver_process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
        processes.append(driver_process)
        driver = e2e.WebDriver(port)
        e2e.wait_for(driver.ready, 20, "WebKitWebDriver")
        try:
            measure(driver, binary, mib)
        finally:
            driver.stop()
        return 0
    except e2e.Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        for process in reversed(processes):
            try:
                os.killpg(process.pid, signal.SIGTERM) if process is not processes[0] else process.terminate()
            except (ProcessLookupError, PermissionError):
                pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
