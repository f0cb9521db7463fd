#!/usr/bin/env python3
"""Measures the present page in the real tarnwick program on a journal of 10,000 entries.

Usage: present_page.py <path to tarnwick> <folder for output>      (needs Xvfb and WebKitWebDriver)
       present_page.py <path to tarnwick> <folder for output> --switch <entries> [--before <another tarnwick>]

Fills a fresh journal through the bridge (journal pages of earlier days, moods, thoughts, moments: 10,000 in all),
then reports, as medians over several rounds, the time from navigating to /present until the journal card is
editable, and from a keystroke in the journal until its saved revision (the 700 ms debounce included, and without
it). A measurement, not a test: nothing is compared with a limit.

With --switch, fills the journal of the timeline and search run (fill_timeline of tests/shell/page_kit.py: that
many entries, through tw-invoke) and times a click on the present page's sidebar entry, from the search page,
until the journal editor is painted (as bench/timeline_search_page.py does); --before adds turns of another build
(a build from before a change) on the same journal, alternating with this one, and the load beside every turn.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
import window_kit  # noqa: E402
import page_kit  # noqa: E402
from window_kit import element, wait_for  # noqa: E402

ENTRIES = 10000
ROUNDS = 7
DEBOUNCE_MS = 700

FILL = """
const [count] = args;
const day = 86400000;
const today = new Date(); today.setHours(12, 0, 0, 0);
const pad = (n) => String(n).padStart(2, '0');
const dateOf = (ms) => { const d = new Date(ms); return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`; };
const call = (name, a) => window.tarnwick.invoke(name, a);
for (let i = 0; i < count; i += 100) {
  const batch = [];
  for (let j = i; j < Math.min(count, i + 100); j += 1) {
    const at = today.getTime() - (j + 1) * day;
    switch (j % 4) {
      case 0: batch.push(call('get_or_create_journal', {input: {localDate: dateOf(at), tzOffsetMinutes: 0}})); break;
      case 1: batch.push(call('create_entry', {input: {kind: 'mood', mood: 1 + (j % 5), occurredAt: at}})); break;
      case 2: batch.push(call('create_entry', {input: {kind: 'thought', body: '想法 ' + j, occurredAt: at}})); break;
      default: batch.push(call('create_entry', {input: {kind: 'moment', body: '瞬间 ' + j, occurredAt: at}}));
    }
  }
  await Promise.all(batch);
}
return count;
"""

OPEN = """
location.hash = '#/past';
await new Promise((done) => setTimeout(done, 300));
const start = performance.now();
location.hash = '#/present';
const editable = () => document.querySelector('[aria-label="今日日记正文"][contenteditable=true]')
  && document.querySelector('.tw-present-journal .tw-present-status')?.textContent === '已保存';
while (!editable()) await new Promise((done) => requestAnimationFrame(done));
return performance.now() - start;
"""

ARM = """
window.__twKey = null;
document.addEventListener('keydown', () => { window.__twKey = performance.now(); }, {capture: true, once: true});
return true;
"""

SAVED = """
const status = () => document.querySelector('.tw-present-journal .tw-present-status')?.textContent?.trim();
const frame = () => new Promise((done) => requestAnimationFrame(done));
while (window.__twKey === null || status() !== '保存中') await frame();
while (status() !== '已保存') await frame();
return performance.now() - window.__twKey;
"""


def scenario(driver, binary, env, root, out_dir):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    wait_for(lambda: driver.run_async("return typeof window.tarnwick === 'object';").get("value"), 30, "the bridge")
    filled = driver.request("POST", driver.s("/execute/async"), {
        "script": "const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + FILL + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((v) => done({value: v}), (e) => done({thrown: String(e && e.message || e)}));",
        "args": [ENTRIES]}, timeout=1800)
    if filled != {"value": ENTRIES}:
        raise window_kit.Failure("filling the journal failed: %r" % filled)

    opens = [driver.run_async(OPEN)["value"] for _ in range(ROUNDS)]
    editor = element(driver, "[aria-label='今日日记正文']")
    driver.request("POST", driver.s("/element/%s/click" % editor), {})
    saves = []
    for _ in range(ROUNDS):
        driver.run_async(ARM)
        driver.request("POST", driver.s("/element/%s/value" % editor), {"text": "字"})
        saves.append(driver.run_async(SAVED)["value"])

    print("journal of %d entries, %d rounds (ms, median / min / max):" % (ENTRIES, ROUNDS))
    print("  navigate to /present -> journal editable: %.1f / %.1f / %.1f"
          % (statistics.median(opens), min(opens), max(opens)))
    print("  keystroke -> saved revision:              %.1f / %.1f / %.1f"
          % (statistics.median(saves), min(saves), max(saves)))
    print("  the same without the %d ms debounce:      %.1f" % (DEBOUNCE_MS, statistics.median(saves) - DEBOUNCE_MS))


SWITCH_ROUNDS = 7
SWITCH_TURNS = 3

SWITCH = """
const frame = () => new Promise((done) => requestAnimationFrame(done));
const ready = "[aria-label='今日日记正文'][contenteditable]";
const scoped = '.tw-shell__main[data-route-path="/present"] ' + ready;
const link = [...document.querySelectorAll('nav a, nav [href]')].find((a) => a.getAttribute('href') === '#/present');
const start = performance.now();
link.click();
const there = () => location.hash === '#/present' && document.querySelector(scoped) !== null
  && !document.querySelector('main [aria-busy="true"] .tw-skeleton__bar, .tw-route-skeleton');
while (!there()) { await frame(); if (performance.now() - start > 60000) return null; }
await frame();
return performance.now() - start;
"""


def switch_turn(driver, binary, label):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    window_kit.open_route(driver, page_kit.APP + "/search", 60)
    wait_for(lambda: driver.run_async("return !!document.querySelector('input[data-shortcut-focus=search]');").get("value"),
             60, "the search box")
    took = []
    for i in range(SWITCH_ROUNDS + 1):
        driver.run_async("location.hash = '#/search'; await new Promise((d) => setTimeout(d, 400)); return true;")
        run = driver.run_async(SWITCH).get("value")
        if run is None:
            raise window_kit.Failure("the present page never showed its editor")
        if i > 0:  # the first visit builds the page for the first time
            took.append(run)
    driver.stop()
    print("  %-7s click -> editor painted: %.1f / %.1f / %.1f ms (median / min / max); load %.1f %.1f %.1f"
          % ((label, statistics.median(took), min(took), max(took)) + os.getloadavg()))
    return statistics.median(took)


def switch_scenario(driver, binary, env, root, out_dir, count, before):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir, {"onboardingDone": True})
    page_kit.fill_timeline(tw_invoke, data_dir, count)
    print("journal of %d entries; switch from the search page to the present page, %d rounds a turn"
          % (count + 6, SWITCH_ROUNDS))
    turns = {"this": [], "before": []}
    for _ in range(SWITCH_TURNS):
        if before:
            turns["before"].append(switch_turn(driver, before, "before"))
        turns["this"].append(switch_turn(driver, binary, "this"))
    for label, medians in turns.items():
        if medians:
            print("  %s build, median of the turns' medians: %.1f ms" % (label, statistics.median(medians)))


if __name__ == "__main__":
    if "--switch" in sys.argv:
        i = sys.argv.index("--switch")
        count = int(sys.argv[i + 1])
        del sys.argv[i:i + 2]
        before = None
        if "--before" in sys.argv:
            j = sys.argv.index("--before")
            before = os.path.abspath(sys.argv[j + 1])
            del sys.argv[j:j + 2]
        sys.exit(window_kit.main(lambda *a: switch_scenario(*a, count, before), __doc__))
    sys.exit(window_kit.main(scenario, __doc__))
