#!/usr/bin/env python3
"""A 15 MiB title does not hold up the real program's start.

Usage: e2e_long_title.py <path to tarnwick> <build folder>

Such a title can come from a paste, another device or a restored archive. On a journal of 300 entries, the program
is started three times and timed from the start until the present page's cards have loaded: without the entry,
with today's thought carrying a 15 MiB title, and without it again (the thought moved to the trash). The start with
it must take at most 1.5 times the longer start without it; its card shows a bounded part of the title, and the
entry itself still answers the whole title.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from page_kit import fill_past, open_present, run_calls  # noqa: E402
from window_kit import check, js, stop_and_release, wait_for  # noqa: E402

TITLE = ("很长的标题 " + "x" * 1018) * (15 * 1024)  # 15 MiB and a little more
ENTRIES = 300


def timed_start(driver, binary):
    began = time.monotonic()
    driver.start(binary)
    open_present(driver)
    return time.monotonic() - began


def scenario(driver, binary, env, root, out_dir):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    fill_past(tw_invoke, data_dir, ENTRIES)

    without = [timed_start(driver, binary)]
    stop_and_release(driver, tw_invoke, data_dir)

    now = int(time.time() * 1000)
    thought = run_calls(tw_invoke, data_dir, [{"cmd": "create_entry", "args": {"input": {
        "kind": "thought", "title": TITLE, "occurredAt": now}}}])[0]
    check(len(TITLE.encode()) > 15 * 1024 * 1024, "the title is over 15 MiB")
    with_title = timed_start(driver, binary)
    card = js(driver, "return [...document.querySelectorAll('.tw-present-card')]"
                      ".map(c => c.textContent).join('').length;")
    stop_and_release(driver, tw_invoke, data_dir)
    whole = run_calls(tw_invoke, data_dir, [{"cmd": "get_entry", "args": {"id": thought["id"]}},
                                            {"cmd": "delete_entry", "args": {"id": thought["id"]}}])[0]

    without.append(timed_start(driver, binary))
    stop_and_release(driver, tw_invoke, data_dir)

    print("start without the title: %s s; with it: %.1f s" % (", ".join("%.1f" % s for s in without), with_title))
    check(whole["title"] == TITLE, "the entry keeps its whole title")
    check(card < 20000, "the cards show a bounded part of the title (%d characters)" % card)
    check(with_title <= 1.5 * max(without),
          "the start with a 15 MiB title (%.1f s) is within 1.5 times the start without it (%.1f s)"
          % (with_title, max(without)))


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
