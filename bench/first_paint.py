#!/usr/bin/env python3
"""Program start to first contentful paint of the embedded front end, under Xvfb through WebKitWebDriver.

Usage: first_paint.py <path to tarnwick> [runs, default 5]

Each run starts the program on a fresh HOME (the WebDriver session start launches it), and reads the page's
first-contentful-paint entry (performance timing, on the page's own clock) once the page is loaded. Reported: the
time from asking the driver to start the program to that paint, per run and the median; and, for comparison, the
page's own navigation start to the paint. A benchmark, not a test: it asserts nothing about the times.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
from e2e_shell import WebDriver, free_port, start_xvfb, wait_for  # noqa: E402

PAINT = ("const paint = performance.getEntriesByType('paint')"
         ".find((p) => p.name === 'first-contentful-paint');"
         "return paint ? [performance.timeOrigin + paint.startTime, paint.startTime] : null;")


def one_run(binary, port):
    driver = WebDriver(port)
    started = time.time() * 1000.0
    driver.start(binary)
    try:
        wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's page")
        painted = wait_for(lambda: driver.run_async(PAINT).get("value"), 30, "the first contentful paint")
        return painted[0] - started, painted[1]
    finally:
        driver.stop()


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 5
    root = tempfile.mkdtemp(prefix="tw-fcp-")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env["GSETTINGS_BACKEND"] = "memory"
    processes = []
    try:
        xvfb, display = start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        starts, navigations = [], []
        for run in range(runs):
            home = os.path.join(root, "run%d" % run)
            for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                              ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
                env[name] = os.path.join(home, sub)
                os.makedirs(env[name], mode=0o700)
            port = free_port()
            driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                wait_for(WebDriver(port).ready, 20, "WebKitWebDriver")
                start, navigation = one_run(binary, port)
            finally:
                driver.terminate()
                driver.wait(timeout=10)
            starts.append(start)
            navigations.append(navigation)
            print("run %d: start to first contentful paint %.0f ms (navigation to paint %.0f ms)"
                  % (run + 1, start, navigation), flush=True)
        print("median of %d: start to first contentful paint %.0f ms, navigation to paint %.0f ms"
              % (runs, statistics.median(starts), statistics.median(navigations)))
        return 0
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
