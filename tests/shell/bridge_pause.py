#!/usr/bin/env python3
"""Measures how long the real program's main thread stalls while a 50 MiB image travels through the bridge.

Usage: bridge_pause.py <path to tarnwick> [MiB]

Under Xvfb through WebKitWebDriver (fresh HOME and XDG folders, as the window runs have them), the page creates an
entry and starts add_attachment with a Uint8Array of the given size (default 50 MiB: a PNG header, then zeros).
While the call runs, the script keeps asking WebKitWebDriver for the window's rectangle, which the program's main
thread answers; the longest of those round trips is the longest pause of the main thread during the call (an upper
bound: the round trip includes WebDriver's own work). It prints that pause, the same round trip before the call, the
call's duration and the program's peak resident memory. A measurement, not a test: nothing is asserted beyond the
call succeeding. Needs Xvfb and WebKitWebDriver.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402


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
    window_kit.wait_for(lambda: driver.run_async("return typeof window.tarnwick === 'object';").get("value"), 30,
                 "the bridge in the page")
    created = window_kit.invoke(driver, "create_entry", {"input": {"kind": "memory", "title": "large image"}})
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
        raise window_kit.Failure("the call did not start: %r" % started)

    longest = 0.0
    deadline = time.monotonic() + 600
    done = None
    while time.monotonic() < deadline:
        longest = max(longest, round_trip(driver))
        done = driver.run_async("return window.__done;").get("value")
        if done:
            break
    if not done or "value" not in done:
        raise window_kit.Failure("add_attachment did not succeed: %r" % done)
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
    if window_kit.tools_missing():
        return 1
    root = tempfile.mkdtemp(prefix="tw-pause-")
    env = window_kit.fresh_env(root)
    processes = []
    try:
        xvfb, display = window_kit.start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        port = window_kit.free_port()
        driver_process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          start_new_session=True)
        processes.append(driver_process)
        driver = window_kit.WebDriver(port)
        window_kit.wait_for(driver.ready, 20, "WebKitWebDriver")
        try:
            measure(driver, binary, mib)
        finally:
            driver.stop()
        return 0
    except window_kit.Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        window_kit.end_processes(processes)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
