#!/usr/bin/env python3
"""Closes the real tarnwick program right after typing, under Xvfb through WebKitWebDriver: no words are lost.

Usage: e2e_close.py <path to tarnwick> <build folder>

Types into today's journal page and, within its 700 ms save pause, asks the program to end: once the way a window
manager asks for the title bar's close button (WM_DELETE_WINDOW), once the way a session ends (SIGTERM). Each time
the program ends by itself, and the journal read through tw-invoke holds every word typed.
"""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from window_kit import check, invoke, type_into, wait_for  # noqa: E402
from page_kit import journal_status, open_present  # noqa: E402
from window_kit import alive, ask_to_close, main_window, window_pid  # noqa: E402

SAVED = "Saved before the close."


def journal_bodies(tw_invoke, data_dir):
    """The bodies of every journal page, read through tw-invoke once the program let go of the journal."""
    lines = json.dumps({"cmd": "list_entries", "args": {"query": {"kinds": ["journal"]}}}) + "\n"
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input=lines, capture_output=True, text=True, check=False)
    check(done.returncode == 0, "tw-invoke read the journal: %s" % done.stderr[-300:])
    pages = json.loads(done.stdout.splitlines()[0])["value"]["items"]
    reads = "".join(json.dumps({"cmd": "get_entry", "args": {"id": p["id"]}}) + "\n" for p in pages)
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input=reads, capture_output=True, text=True, check=False)
    return [json.loads(line)["value"]["body"] for line in done.stdout.splitlines()]


def scenario(driver, binary, env, root, out_dir):
    tw_invoke = os.path.join(out_dir, "tests", "tw-invoke")
    closes = [
        ("the title bar's close", "Closed from the title bar.", lambda program: ask_to_close(env["DISPLAY"], main_window(env))),
        ("the session's end", "Ended with the session.", lambda program: os.kill(program, signal.SIGTERM)),
    ]
    for what, words, close in closes:
        driver.start(binary)
        wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
        invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
        window_kit.reload(driver)
        open_present(driver)
        data_dir = invoke(driver, "get_app_info")["value"]["dataDir"]
        program = window_pid(env, main_window(env))
        check(program is not None and alive(program), "the window names the program's process")
        type_into(driver, "[aria-label='今日日记正文']", " " + SAVED)
        wait_for(lambda: journal_status(driver) == "已保存", 30, "the first words to be saved")
        # The last words are still in the save pause when the close comes.
        type_into(driver, "[aria-label='今日日记正文']", " " + words)
        asked = time.monotonic()
        close(program)
        wait_for(lambda: not alive(program), 30, "the program to end after %s" % what)
        check(time.monotonic() - asked < 10, "the program ended within its bounded wait after %s" % what)
        driver.stop()
        bodies = journal_bodies(tw_invoke, data_dir)
        check(any(words in body and SAVED in body for body in bodies),
              "after %s, today's page holds the words typed just before it: %r" % (what, [b[-300:] for b in bodies]))


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
