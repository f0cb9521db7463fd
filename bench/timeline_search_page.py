#!/usr/bin/env python3
"""Measures the search and timeline pages and page switches in the real tarnwick program on a journal of 100,000
entries (or as many as asked, e.g. 2000).

Usage: timeline_search_page.py <path to tarnwick> <folder for output> [entries]   (needs Xvfb and WebKitWebDriver)

Fills a fresh journal through tw-invoke (built beside the program in <folder>/tests) with the journal of
the timeline and search run (fill_timeline of tests/shell/page_kit.py: Chinese and English entries over the last
25 years), then reports:
- from the last keystroke of a word typed into the search box until its hits are painted (the 220 ms debounce
  included, and without it), for a Chinese two-character word and an English word;
  and beside it the search command's own time called straight through the shell's bridge, and when (median ms after
  the keystroke) the page posted the search command, got its answer and held the hits, before a frame drew them;
- from a click on a year of the timeline's rail until that year's group is painted, for years 5, 10 and 20 back
  (each on a freshly opened timeline), with the rows drawn in the page and the entries loaded, and beside it the
  time of the page the jump reads (list_entries from a cursor at the year's end) straight through the bridge;
- from a click on a page's entry in the sidebar until the page's content is painted (its heading and its first
  content in place, no skeleton left), for every page, beside the time its first command takes through the bridge,
  and the processor time the program's processes spent on the switch and the second after it (its motion settled),
  by thread: the software rasteriser's threads (llvmpipe, when no GPU is there), the page's main thread, the rest;
  and the same for the 4 s after that, while the page sits there untouched.
A measurement, not a test: nothing is compared with a limit.

Filling 100,000 entries takes minutes. With TW_BENCH_JOURNAL naming a folder, the first run keeps a copy of the
filled data directory there and later runs with the same number of entries start from that copy instead (entries
are dated from the day of the fill, so a copy serves the day it was made).
"""

import collections
import os
import re
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))
import window_kit  # noqa: E402
from window_kit import element, wait_for  # noqa: E402
import page_kit  # noqa: E402

ENTRIES = 100000
ROUNDS = 5
IDLE_S = 4
DEBOUNCE_MS = 220

ARM = """
window.__twKey = null;
window.__twKeyListener ??= document.addEventListener('keydown', () => { window.__twKey = performance.now(); }, {capture: true});
// The search command's trip through the bridge, seen from the page: when it was posted and when its answer came.
window.__twCalls = [];
window.__twAnswers = new Map();
window.__twBridgeListeners ??= (() => {
  document.addEventListener('tarnwick-bridge-call', (e) => {
    if (String(e.detail?.message?.text ?? '').startsWith('{"cmd":"search"')) window.__twCalls.push([e.detail.id, performance.now()]);
  });
  document.addEventListener('tarnwick-bridge-answer', (e) => window.__twAnswers.set(e.detail?.id, performance.now()));
  return true;
})();
return true;
"""

HITS_PAINTED = """
const [word] = args;
const frame = () => new Promise((done) => requestAnimationFrame(done));
const ready = () => new URLSearchParams(location.hash.split('?')[1] ?? '').get('q') === word
  && [...document.querySelectorAll('[role=listbox] [role=option] mark')].some((m) => m.textContent.toLowerCase() === word.toLowerCase())
  && !document.querySelector('.tw-search-results[aria-busy="true"]');
// When the page first holds the hits (before any frame draws them).
let held = null;
const watch = new MutationObserver(() => { if (held === null && ready()) held = performance.now(); });
watch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
while (!ready()) await frame();
await frame();
watch.disconnect();
const key = window.__twKey;
const painted = performance.now() - key;
const [id, sent] = window.__twCalls.at(-1) ?? [null, null];
const answered = window.__twAnswers.get(id);
// The answer's hits (its count line), and those in the page when painted: a long answer draws its first screen first.
return [painted, Number((document.querySelector('.tw-search-count')?.textContent.match(/\\d+/) ?? [0])[0]),
        document.querySelectorAll('[role=listbox] [role=option]').length,
        sent === null ? null : sent - key, answered == null ? null : answered - key, (held ?? painted + key) - key];
"""

OPEN_TIMELINE = """
const [label] = args;
location.hash = '#/settings';
await new Promise((done) => setTimeout(done, 200));
location.hash = '#/timeline';
const frame = () => new Promise((done) => requestAnimationFrame(done));
const button = () => document.querySelector('nav[aria-label="按年份跳转"] button[aria-label="' + label + '"]');
const started = performance.now();
while (!button()) { await frame(); if (performance.now() - started > 120000) return false; }
return true;
"""

JUMP = """
const [label, id] = args;
const frame = () => new Promise((done) => requestAnimationFrame(done));
const status = () => document.querySelector('.tw-timeline [role=status]')?.textContent ?? '';
const start = performance.now();
document.querySelector('nav[aria-label="按年份跳转"] button[aria-label="' + label + '"]').click();
let loading = false;
let loaded = null;
while (document.activeElement?.id !== id + '-heading') {
  // The status line says it is loading while the pages come, and names the loaded entries once they stopped.
  loading ||= /正在加载/.test(status());
  if (loading && loaded === null && /已显示/.test(status())) loaded = performance.now() - start;
  if (performance.now() - start > 60000) return null;
  await frame();
}
await frame();
const took = performance.now() - start;
return [took, document.querySelectorAll('li.tw-tl-item').length, Number((status().match(/已显示 (\\d+) 条/) ?? [0, 0])[1]),
        loaded ?? took];
"""

YEAR_PAGE = """
const [year] = args;
const start = performance.now();
await window.tarnwick.invoke('list_entries', {query: {order: 'desc', limit: 50, cursor: 'd.' + new Date(year + 1, 0, 1).getTime() + '.0'}});
return performance.now() - start;
"""

SEARCH_ALONE = """
const [word] = args;
const start = performance.now();
await window.tarnwick.invoke('search', {query: {text: word, limit: 50}});
return performance.now() - start;
"""

# Each page: its address, what shows once its content is there, and the command its first view waits for.
PAGES = [
    ("/present", "[aria-label='今日日记正文'][contenteditable]", "list_entries", {"query": {"kinds": ["mood"], "limit": 200}}),
    ("/past", ".tw-past-card, .tw-empty", "list_entries", {"query": {"dimension": "past", "limit": 50}}),
    ("/future", ".tw-future-dream, .tw-future-letter, .tw-empty", "list_entries", {"query": {"dimension": "future", "limit": 50}}),
    ("/timeline", "section.tw-tl-group", "list_entries", {"query": {"order": "desc", "limit": 50}}),
    ("/search", "input[data-shortcut-focus=search]", None, None),
    ("/review", ".tw-review", "list_entries", {"query": {"kinds": ["review"], "limit": 50}}),
    ("/settings", "section[aria-label='数据与备份']", "get_app_info", {}),
]

# The content must be the new page's: the shell names the page it shows (data-route-path), so what the page left
# behind still holds (an empty state, a heading) does not count.
SWITCH = """
const [path, ready] = args;
const frame = () => new Promise((done) => requestAnimationFrame(done));
const link = [...document.querySelectorAll('nav a, nav [href]')].find((a) => a.getAttribute('href') === '#' + path);
const scoped = '.tw-shell__main[data-route-path="' + path + '"] :is(' + ready + ')';
const start = performance.now();
if (link) link.click(); else location.hash = '#' + path;
const there = () => location.hash.split('?')[0] === '#' + path && document.querySelector(scoped) !== null
  && !document.querySelector('main [aria-busy="true"] .tw-skeleton__bar, .tw-route-skeleton');
while (!there()) { await frame(); if (performance.now() - start > 60000) return null; }
await frame();
return performance.now() - start;
"""

COMMAND_ALONE = """
const [name, args0] = args;
const start = performance.now();
await window.tarnwick.invoke(name, args0);
return performance.now() - start;
"""


def long_async(driver, body, *args, timeout=1800):
    reply = driver.request("POST", driver.s("/execute/async"), {
        "script": "const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((v) => done({value: v}), (e) => done({thrown: String(e && e.message || e)}));",
        "args": list(args)}, timeout=timeout)
    if "value" not in reply:
        raise window_kit.Failure("script failed: %r" % reply)
    return reply["value"]


CLEARED = """
const frame = () => new Promise((done) => requestAnimationFrame(done));
while (new URLSearchParams(location.hash.split('?')[1] ?? '').get('q') !== null) await frame();
return true;
"""


def typed(driver, word):
    box = element(driver, "input[data-shortcut-focus=search]")
    driver.request("POST", driver.s("/element/%s/clear" % box), {})
    # The cleared box must reach the address first, else the word would find its own results still current.
    driver.request("POST", driver.s("/element/%s/value" % box), {"text": "\ue00c"})
    long_async(driver, CLEARED)
    driver.request("POST", driver.s("/element/%s/click" % box), {})
    long_async(driver, ARM)
    driver.request("POST", driver.s("/element/%s/value" % box), {"text": word})
    return long_async(driver, HITS_PAINTED, word)


def summary(values):
    return "%.1f / %.1f / %.1f" % (statistics.median(values), min(values), max(values))


def filled_journal(tw_invoke, data_dir, count):
    kept = os.environ.get("TW_BENCH_JOURNAL")
    copy = os.path.join(kept, "%d-%s" % (count, time.strftime("%Y-%m-%d"))) if kept else None
    if copy and os.path.isdir(copy):
        shutil.rmtree(data_dir)
        shutil.copytree(copy, data_dir, symlinks=True)
        print("journal copied from %s" % copy)
        return
    page_kit.fill_timeline(tw_invoke, data_dir, count)
    if copy:
        shutil.copytree(data_dir, copy + ".part", symlinks=True, ignore=shutil.ignore_patterns(".tw-instance.lock"))
        os.rename(copy + ".part", copy)


def scenario(driver, binary, env, root, out_dir, count):
    # This user has seen the first-start guide, which would otherwise make the page inert.
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir, {"onboardingDone": True})
    filled_journal(tw_invoke, data_dir, count)

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    driver.request("POST", driver.s("/timeouts"), {"script": 1800000})
    window_kit.open_route(driver, page_kit.APP + "/search", 60)
    wait_for(lambda: driver.run_async("return !!document.querySelector('input[data-shortcut-focus=search]');").get("value"),
             60, "the search box")
    print("journal of %d entries; ms as median / min / max; load average %.1f %.1f %.1f"
          % ((count + 6,) + os.getloadavg()))
    for word in ("灯塔", "lighthouse"):
        typed(driver, word)  # warm-up
        runs = [typed(driver, word) for _ in range(ROUNDS)]
        times = [r[0] for r in runs]
        alone = [long_async(driver, SEARCH_ALONE, word) for _ in range(ROUNDS)]
        def split(index):
            values = [r[index] for r in runs if r[index] is not None]
            return "%.0f" % statistics.median(values) if values else "?"
        print("  search %-10s keystroke -> hits painted (%d hits, %d of them drawn when painted, %d rounds): %s;"
              " without the %d ms debounce: %.1f (median ms after the keystroke: command posted %s, answered %s,"
              " hits in the page %s); the search command through the bridge: %s"
              % (word, runs[0][1], runs[0][2], ROUNDS, summary(times), DEBOUNCE_MS, statistics.median(times) - DEBOUNCE_MS,
                 split(3), split(4), split(5), summary(alone)))

    this_year = time.localtime().tm_year
    for back in (5, 10, 20):
        year = this_year - back
        label = "跳到 %d 年" % year
        runs = []
        for _ in range(ROUNDS):
            if not long_async(driver, OPEN_TIMELINE, label):
                raise window_kit.Failure("the rail never offered %d" % year)
            run = long_async(driver, JUMP, label, "timeline-%d" % year)
            if run is not None:
                runs.append(run)
        if len(runs) < ROUNDS:
            # Said, not waited on: the page switches are still measured.
            print("  rail jump %d years back (%d): %d of %d jumps never focused the year's heading within 60 s"
                  % (back, year, ROUNDS - len(runs), ROUNDS))
        if not runs:
            continue
        alone = [long_async(driver, YEAR_PAGE, year) for _ in range(ROUNDS)]
        print("  rail jump %d years back (%d): click -> group painted, %d entries loaded, %d rows in the page: %s;"
              " the page from the year's end through the bridge: %s"
              % (back, year, runs[0][2], runs[0][1], summary([r[0] for r in runs]), summary(alone)))

    for path, ready, command, args in PAGES:
        try:
            page_switch(driver, env, path, ready, command, args)
        except window_kit.Failure as failure:
            print("  page switch to %-9s -> not measured: %s" % (path, failure))


def program_processes(env):
    """The program's processes of this run: its web process, found by the run's own data home, and the window
    process that started it."""
    mark = ("XDG_DATA_HOME=" + env["XDG_DATA_HOME"]).encode() + b"\0"
    found = set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/comm" % pid) as comm, open("/proc/%s/environ" % pid, "rb") as environ:
                if comm.read().strip() != "WebKitWebProces" or mark not in environ.read():
                    continue
            with open("/proc/%s/stat" % pid) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            found.update((int(pid), parent))
        except OSError:
            pass
    return sorted(found)


def thread_times(pids):
    """Processor ms so far of every thread of `pids`, summed by kind: "llvmpipe", "page main", "other"."""
    ticks = os.sysconf("SC_CLK_TCK")
    times = collections.Counter()
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                    text = stat.read()
                with open("/proc/%d/comm" % pid) as comm:
                    web = comm.read().strip() == "WebKitWebProces"
            except OSError:
                continue
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            kind = "llvmpipe" if re.match(r"llvmpipe", name) else "page main" if web and int(tid) == pid else "other"
            times[kind] += (int(fields[11]) + int(fields[12])) * 1000 / ticks
    return times


def page_switch(driver, env, path, ready, command, args):
    times = []
    used = collections.Counter()
    idle = collections.Counter()
    pids = program_processes(env)
    for _ in range(ROUNDS):
        away = "/settings" if path == "/search" else "/search"
        long_async(driver, "location.hash = '#' + args[0]; await new Promise((d) => setTimeout(d, 400)); return true;", away)
        before = thread_times(pids)
        took = long_async(driver, SWITCH, path, ready)
        if took is None:
            raise window_kit.Failure("the page %s never showed its content" % path)
        long_async(driver, "await new Promise((d) => setTimeout(d, 1000)); return true;")
        settled = thread_times(pids)
        used.update(settled - before)
        # A page at rest costs nothing: whatever runs now (a fade the engine draws, a timer) is seen here.
        long_async(driver, "await new Promise((d) => setTimeout(d, %d)); return true;" % (IDLE_S * 1000))
        idle.update(thread_times(pids) - settled)
        times.append(took)
    alone = summary([long_async(driver, COMMAND_ALONE, command, args) for _ in range(ROUNDS)]) if command else "none"
    def cpu(counter):
        return ", ".join("%s %.0f" % (kind, counter[kind] / ROUNDS) for kind in ("llvmpipe", "page main", "other"))
    print("  page switch to %-9s -> content painted: %s; its first command through the bridge: %s;"
          " processor ms per switch and the second after it: %s; in the %d s after that, nothing done: %s"
          % (path, summary(times), alone, cpu(used), IDLE_S, cpu(idle)))


if __name__ == "__main__":
    entries = int(sys.argv.pop(3)) if len(sys.argv) == 4 else ENTRIES
    sys.exit(window_kit.main(lambda *a: scenario(*a, entries), __doc__))
