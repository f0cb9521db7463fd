#!/usr/bin/env python3
"""Measures the past page in the real tarnwick program on a large journal.

Usage: past_page.py <path to tarnwick> <build folder> [entries]      (needs Xvfb and WebKitWebDriver)

Fills a fresh journal through tw-invoke (<build folder>/tests/tw-invoke) with past entries (default 100,000),
then reports, as medians over several rounds, the time from navigating to /past until the first cards are painted,
and for each following page (the list's end scrolled into view) until its cards are painted. A measurement, not a
test: nothing is compared with a limit.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
import window_kit  # noqa: E402
from window_kit import wait_for  # noqa: E402
import page_kit  # noqa: E402

ROUNDS = 5
PAGES = 5

OPEN = """
location.hash = '#/present';
await new Promise((done) => setTimeout(done, 300));
const start = performance.now();
location.hash = '#/past';
const frame = () => new Promise((done) => requestAnimationFrame(done));
while (document.querySelectorAll('article[data-entry-id]').length < 30) await frame();
await frame();
const times = [performance.now() - start];
for (let page = 2; page <= args[0]; page += 1) {
  const before = performance.now();
  document.querySelector('[data-past-sentinel]').scrollIntoView();
  while (document.querySelectorAll('article[data-entry-id]').length < page * 30) await frame();
  await frame();
  times.push(performance.now() - before);
}
return times;
"""


def scenario(driver, binary, env, root, out_dir, count):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    page_kit.fill_past(tw_invoke, data_dir, count)
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    rounds = [driver.run_async(OPEN, PAGES)["value"] for _ in range(ROUNDS)]
    print("journal of %d past entries, %d rounds (ms, median / min / max):" % (count, ROUNDS))
    for page in range(PAGES):
        values = [r[page] for r in rounds]
        what = "navigate to /past -> first cards painted" if page == 0 else "page %d (scrolled into view) painted" % (page + 1)
        print("  %-42s %.1f / %.1f / %.1f" % (what, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    entries = int(sys.argv.pop(3)) if len(sys.argv) == 4 else 100000
    sys.exit(window_kit.main(lambda *a: scenario(*a, entries), __doc__))
