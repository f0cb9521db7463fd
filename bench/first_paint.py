#!/usr/bin/env python3
"""Program start to first contentful paint of the embedded front end, under Xvfb through WebKitWebDriver, beside
its floor: a bare WebKitGTK window showing a one-line page (bench/bare_window.py), started the same way.

Usage: first_paint.py <path to tarnwick> [runs of each, default 10]

The program and the floor take turns, run by run, so both meet the same load. Each run starts on a fresh HOME
(the WebDriver session start launches it) and reads the page's first-contentful-paint entry (performance timing,
on the page's own clock). Reported per run and as medians: the time from asking the driver to start the program
to that paint, the page's own navigation start to the paint, and the memory of the program with its web
processes at that moment (the sum of Pss in /proc/<pid>/smaps_rollup over every process under the driver); then
the ratios of the program to its floor, with the load average. A benchmark, not a test: it asserts nothing.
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


FLOOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bare_window.py")


def descendants(root):
    """Every process whose chain of parents reaches `root`."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as stat:
                    parents[int(name)] = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = set(), {root}
    while frontier:
        frontier = {pid for pid, parent in parents.items() if parent in frontier and pid not in found}
        found |= frontier
    return found


def pss_mib(root):
    total_kib = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                total_kib += sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
        except OSError:
            pass
    return total_kib / 1024.0


def one_run(binary, origin, port, driver_pid):
    driver = WebDriver(port)
    started = time.time() * 1000.0
    driver.start(binary)
    try:
        wait_for(lambda: (driver.url() or "").startswith(origin), 30, "the page")
        painted = wait_for(lambda: driver.run_async(PAINT).get("value"), 30, "the first contentful paint")
        return painted[0] - started, painted[1], pss_mib(driver_pid)
    finally:
        driver.stop()


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) == 3 else 10
    root = tempfile.mkdtemp(prefix="tw-fcp-")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env["GSETTINGS_BACKEND"] = "memory"
    processes = []
    try:
        xvfb, display = start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        targets = (("floor", FLOOR, "floor://localhost/"), ("tarnwick", binary, "tw-app://localhost/"))
        figures = {name: {"start": [], "navigation": [], "pss": []} for name, _, _ in targets}
        for run in range(runs):
            for name, program, origin in targets:
                home = os.path.join(root, "%s-%d" % (name, run))
                for variable, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                                      ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                                      ("XDG_RUNTIME_DIR", "run")):
                    env[variable] = os.path.join(home, sub)
                    os.makedirs(env[variable], mode=0o700)
                port = free_port()
                driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    wait_for(WebDriver(port).ready, 20, "WebKitWebDriver")
                    start, navigation, pss = one_run(program, origin, port, driver.pid)
                finally:
                    driver.terminate()
                    driver.wait(timeout=10)
                figures[name]["start"].append(start)
                figures[name]["navigation"].append(navigation)
                figures[name]["pss"].append(pss)
                print("run %d %-8s: start to first contentful paint %.0f ms (navigation to paint %.0f ms), "
                      "PSS %.0f MiB, load %s" % (run + 1, name, start, navigation, pss, load_average()), flush=True)
        medians = {name: {key: statistics.median(values) for key, values in kinds.items()}
                   for name, kinds in figures.items()}
        for name, median in medians.items():
            print("median of %d %-8s: start to first contentful paint %.0f ms, navigation to paint %.0f ms, "
                  "PSS %.0f MiB" % (runs, name, median["start"], median["navigation"], median["pss"]))
        ours, floor = medians["tarnwick"], medians["floor"]
        print("tarnwick / floor: first paint %.2f×, PSS %.2f× (load %s)"
              % (ours["start"] / floor["start"], ours["pss"] / floor["pss"], load_average()))
        return 0
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
