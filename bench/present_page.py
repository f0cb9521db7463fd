#!/usr/bin/env python3
"""Measures the present page in the real tarnwick program on a journal of 10,000 entries.

Usage: present_page.py <path to tarnwick> <folder for output>      (needs Xvfb and WebKitWebDriver)

Fills a fresh journal through the bridge (journal pages of earlier days, moods, thoughts, moments: 10,000 in all),
then reports, as medians over several rounds, the time from navigating to /present until the journal card is
editable, and from a keystroke in the journal until its saved revision (the 700 ms debounce included, and without
it). A measurement, not a test: nothing is compared with a limit.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
import e2e_shell  # noqa: E402
from e2e_shell import element, wait_for  # noqa: E402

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
        raise e2e_shell.Failure("filling the journal failed: %r" % filled)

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


if __name__ == "__main__":
    sys.exit(e2e_shell.main(scenario, __doc__))
