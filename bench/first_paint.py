#!/usr/bin/env python3
"""Program start to first contentful paint of the embedded front end, under Xvfb through WebKitWebDriver, beside
its floor: a bare WebKitGTK window showing a one-line page (bench/bare_window.py), started the same way.

Usage: first_paint.py <path to tarnwick> [runs of each, default 10] [--before <path to another tarnwick>]

The program and the floor take turns, run by run, so both meet the same load. Each run starts on a fresh HOME
(the WebDriver session start launches it) and reads the page's first-contentful-paint entry (performance timing,
on the page's own clock). Reported per run and as medians: the time from asking the driver to start the program
to that paint, the page's own navigation start to the paint (with the end of DOMContentLoaded and the arrival of
the last font before the paint, on the same clock), and the memory of the program with its web processes at that
moment (the sum of Pss in /proc/<pid>/smaps_rollup over every process under the driver, and of their private
pages, which other processes of the machine that map the same libraries do not change); then the ratios of the
program to its floor, with the load average. `--before` takes a third turn with another build of the program
(the same page before a change), reported the same way. A benchmark, not a test: it asserts nothing.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
from window_kit import WebDriver, free_port, start_xvfb, wait_for  # noqa: E402

PAINT = ("const paint = performance.getEntriesByType('paint')"
         ".find((p) => p.name === 'first-contentful-paint');"
         "if (!paint) return null;"
         "const page = performance.getEntriesByType('navigation')[0];"
         "const fonts = performance.getEntriesByType('resource')"
         ".filter((r) => r.name.endsWith('.woff2') && r.responseEnd <= paint.startTime).map((r) => r.responseEnd);"
         "return [performance.timeOrigin + paint.startTime, paint.startTime,"
         " page ? page.domContentLoadedEventEnd : 0, fonts.length ? Math.max(...fonts) : 0];")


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


def memory_mib(root):
    """The Pss and the private pages (Private_Clean + Private_Dirty) of `root`'s processes, in MiB."""
    pss_kib = private_kib = 0
    for pid in descendants(root):
        try:
            with open("/proc/%d/smaps_rollup" % pid) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        pss_kib += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private_kib += int(line.split()[1])
        except OSError:
            pass
    return pss_kib / 1024.0, private_kib / 1024.0


def one_run(binary, origin, port, driver_pid):
    driver = WebDriver(port)
    started = time.time() * 1000.0
    driver.start(binary)
    try:
        wait_for(lambda: (driver.url() or "").startswith(origin), 30, "the page")
        painted = wait_for(lambda: driver.run_async(PAINT).get("value"), 30, "the first contentful paint")
        pss, private = memory_mib(driver_pid)
        return {"start": painted[0] - started, "navigation": painted[1], "loaded": painted[2], "fonts": painted[3],
                "pss": pss, "private": private}
    finally:
        driver.stop()


def describe(seen):
    return ("start to first contentful paint %.0f ms (navigation to paint %.0f ms, DOMContentLoaded %.0f ms, last "
            "font %.0f ms), PSS %.0f MiB, private %.0f MiB"
            % (seen["start"], seen["navigation"], seen["loaded"], seen["fonts"], seen["pss"], seen["private"]))


def load_average():
    with open("/proc/loadavg") as loadavg:
        return loadavg.read().split()[0]


def main():
    args = sys.argv[1:]
    before = None
    if "--before" in args:
        at = args.index("--before")
        if at + 1 >= len(args):
            print(__doc__)
            return 2
        before = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    if len(args) not in (1, 2):
        print(__doc__)
        return 2
    binary = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) == 2 else 10
    root = tempfile.mkdtemp(prefix="tw-fcp-")
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env["GSETTINGS_BACKEND"] = "memory"
    processes = []
    try:
        xvfb, display = start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        targets = [("floor", FLOOR, "floor://localhost/"), ("tarnwick", binary, "tw-app://localhost/")]
        if before:
            targets.append(("before", before, "tw-app://localhost/"))
        figures = {name: {} for name, _, _ in targets}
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
                    seen = one_run(program, origin, port, driver.pid)
                finally:
                    driver.terminate()
                    driver.wait(timeout=10)
                for key, value in seen.items():
                    figures[name].setdefault(key, []).append(value)
                print("run %d %-8s: %s, load %s" % (run + 1, name, describe(seen), load_average()), flush=True)
        medians = {name: {key: statistics.median(values) for key, values in kinds.items()}
                   for name, kinds in figures.items()}
        for name, median in medians.items():
            print("median of %d %-8s: %s" % (runs, name, describe(median)))
        floor = medians["floor"]
        for name in medians:
            if name != "floor":
                ours = medians[name]
                print("%s / floor: first paint %.2f×, PSS %.2f×, private %.2f× (load %s)"
                      % (name, ours["start"] / floor["start"], ours["pss"] / floor["pss"],
                         ours["private"] / floor["private"], load_average()))
        return 0
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
