#!/usr/bin/env python3
"""Measures pictures in the real tarnwick program: the past page's scrolling over cards with large photos, the
opening of an entry with very large photos, and the main thread's longest pause meanwhile.

Usage: pictures.py <path to tarnwick> <build folder> [cards]     (needs Xvfb and WebKitWebDriver)

Fills a fresh journal through tw-invoke (<build folder>/tests/tw-invoke) with memories of one photo of about 5 MB
each (default 50), one memory with ten photos of about 20 MB (PNGs of noise, made here and added by path; their
thumbnails are made after each add) and one memory without photos. Then, in the program:
- scrolling: the past page scrolled from the top to its end, 40 pixels a frame, in rounds that alternate the cards
  as they are (thumbnails) with the cards' images switched to the originals (how cards loaded before thumbnails),
  and three floors: the cards with their pictures hidden (the same layout), a plain box of the page's size and
  height scrolled the same way (what the machine's rendering can do at all), and the page's frames while it is
  not scrolled. Frames a second and the longest frame;
- opening the entry of ten photos, beside the entry without photos as its floor: from the address change until
  its figures are in the page, until that is painted, until the last thumbnail's bytes have arrived and the ten
  thumbnails are shown, and until the last photo's bytes have arrived and the ten photos have taken their places;
- during each of these, the page's longest task (the longest gap of a timer asked to run every 5 ms in the page,
  and the engine's long tasks where it reports them) and the longest round trip of a WebDriver request that the
  program's main thread answers (an upper bound of its longest pause, as tests/shell/bridge_pause.py measures it).
The load (/proc/loadavg) is printed beside the figures. A measurement, not a test: nothing is compared with a limit.
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "shell"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import window_kit  # noqa: E402
from window_kit import invoke, wait_for  # noqa: E402
from page_kit import run_calls  # noqa: E402
from run_kit import noise_png  # noqa: E402

ROUNDS = 3
DAY = 86400000

# Watches the page's main thread while a measurement runs: a timer asks to run every 5 ms, and the longest gap
# between its runs bounds the longest task (script, style, layout or paint) from above. Long tasks as the browser
# reports them come beside it where the engine reports them at all.
MONITOR = """
const monitor = {longest: 0, tasks: null, stop: false};
let tick = performance.now();
const step = () => {
  const now = performance.now();
  monitor.longest = Math.max(monitor.longest, now - tick);
  tick = now;
  if (!monitor.stop) setTimeout(step, 5);
};
setTimeout(step, 5);
if ((PerformanceObserver.supportedEntryTypes ?? []).includes('longtask')) {
  monitor.tasks = 0;
  const observer = new PerformanceObserver((list) => {
    for (const e of list.getEntries()) monitor.tasks = Math.max(monitor.tasks, e.duration);
  });
  observer.observe({type: 'longtask'});
  monitor.observer = observer;
}
const stopMonitor = () => {
  monitor.stop = true;
  monitor.observer?.disconnect();
  return {pageTask: monitor.longest, longTask: monitor.tasks};
};
"""

# Starts a scroll of the past page from its top to its end and returns at once; window.__bench gets the result.
SCROLL = MONITOR + """
window.__bench = null;
const mode = args[0];
const originals = mode === 'originals';
const hidden = document.getElementById('bench-hidden') ?? document.head.appendChild(document.createElement('style'));
hidden.id = 'bench-hidden';
hidden.textContent = mode === 'hidden' ? 'article[data-entry-id] img { visibility: hidden; }' : '';
const frame = () => new Promise((done) => requestAnimationFrame(done));
const untouched = (img) => img.src.replace('?thumb=card', '');
const swap = () => { if (originals) for (const img of document.querySelectorAll('article[data-entry-id] img'))
  if (img.src.includes('?thumb=card')) img.src = untouched(img); };
const watcher = new MutationObserver(swap);
(async () => {
  location.hash = '#/present';
  while (document.querySelector('article[data-entry-id]')) await frame();
  location.hash = '#/past';
  while (!document.querySelector('article[data-entry-id]')) await frame();
  swap();
  watcher.observe(document.body, {childList: true, subtree: true});
  let scroller = document.querySelector('.tw-page__scroll');
  let plain = null;
  if (mode === 'plain') {
    // The floor of scrolling itself: a plain box as large as the page's scroller, holding nothing but its height.
    const box = scroller.getBoundingClientRect();
    plain = document.body.appendChild(document.createElement('div'));
    plain.style.cssText = `position:fixed;left:${box.left}px;top:${box.top}px;width:${box.width}px;` +
      `height:${box.height}px;overflow:auto;z-index:100000;background:#fff`;
    plain.appendChild(document.createElement('div')).style.height = scroller.scrollHeight + 'px';
    scroller = plain;
    await frame();
  }
  const gaps = [];
  let last = performance.now();
  const start = last;
  let still = 0;
  while (still < 30) {
    const before = scroller.scrollTop;
    scroller.scrollTop += mode === 'still' ? 0 : 40;
    if (mode === 'still' && gaps.length >= 200) break;
    await frame();
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    still = mode !== 'still' && scroller.scrollTop === before ? still + 1 : 0;
  }
  watcher.disconnect();
  const height = scroller.scrollHeight;
  plain?.remove();
  const cards = document.querySelectorAll('article[data-entry-id]').length;
  hidden.textContent = '';
  window.__bench = {frames: gaps.length, ms: last - start, longest: Math.max(...gaps), cards, height,
                    slow: gaps.filter((g) => g > 25).length, ...stopMonitor()};
})();
return true;
"""

# Opens the entry and returns at once; window.__bench gets the times to its painted page and to decoded photos.
OPEN = MONITOR + """
window.__bench = null;
const frame = () => new Promise((done) => requestAnimationFrame(done));
(async () => {
  location.hash = '#/present';
  while (document.querySelector('figure img')) await frame();
  await frame();
  // When each picture's bytes had all arrived: the engine keeps no resource timing for the scheme.
  const arrivals = {thumb: [], full: []};
  const arrived = (e) => {
    for (const kind of ['thumb', 'full'])
      if (e.target.classList?.contains('tw-past-photo__' + kind)) arrivals[kind].push(performance.now() - start);
  };
  document.addEventListener('load', arrived, true);
  const start = performance.now();
  location.hash = '#/past/' + args[0];
  const count = args[1];
  const ready = () => [...document.querySelectorAll('h2')].some((h) => h.textContent === args[2]) &&
    document.querySelectorAll('figure img').length >= count;
  while (!ready()) await frame();
  const rendered = performance.now() - start;
  await frame();
  const painted = performance.now() - start;
  const shown = (css) => [...document.querySelectorAll(css)].filter((i) => i.complete && i.naturalWidth > 0);
  while (shown('figure img.tw-past-photo__thumb').length < count) await frame();
  await frame();
  const thumbnails = performance.now() - start;
  // A photo takes its place once decoded: the page reveals it then.
  while (shown('figure img.tw-past-photo__full:not(.tw-past-photo__full--decoding)').length < count) await frame();
  await frame();
  const decoded = performance.now() - start;
  document.removeEventListener('load', arrived, true);
  const last = (times) => Math.max(0, ...times);
  window.__bench = {rendered, painted, thumbnails, decoded, thumbBytes: last(arrivals.thumb),
                    photoBytes: last(arrivals.full),
                    ...stopMonitor()};
})();
return true;
"""


def round_trip(driver):
    started = time.monotonic()
    driver.request("GET", driver.s("/window/rect"))
    return time.monotonic() - started


def measured(driver, script, *args):
    """Runs a script that leaves its result in window.__bench, polling the window meanwhile."""
    started = driver.run_async(script, *args)
    window_kit.check(started.get("value") is True, "the measurement started: %r" % started)
    longest = 0.0
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        for _ in range(10):
            longest = max(longest, round_trip(driver))
        result = window_kit.js(driver, "return window.__bench;")
        if result:
            return result, longest * 1000
    raise window_kit.Failure("the measurement did not finish")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def fill(tw_invoke, data_dir, photo_dir, cards):
    start = int(time.time() * 1000) // DAY * DAY - DAY
    entries = run_calls(tw_invoke, data_dir, [
        {"cmd": "create_entry", "args": {"input": {"kind": "memory", "title": "照片 %d" % i, "bodyFormat": "plain",
                                                   "occurredAt": start - i * DAY, "occurredPrecision": "day"}}}
        for i in range(cards + 2)])
    calls = []

    def photo(entry, name, width, height, seed):
        path = os.path.join(photo_dir, name)
        with open(path, "wb") as out:
            out.write(noise_png(width, height, seed))
        calls.append({"cmd": "add_attachment",
                      "args": {"input": {"entryId": entry, "source": {"type": "path", "path": path}}}})
        return os.path.getsize(path)

    small = [photo(e["id"], "card-%d.png" % i, 1700, 1150, i) for i, e in enumerate(entries[:cards])]
    large = [photo(entries[cards]["id"], "large-%d.png" % i, 3300, 2300, i) for i in range(10)]
    run_calls(tw_invoke, data_dir, calls)
    print("journal: %d cards with photos of %.1f MB, one entry with ten photos of %.1f MB, one with none" %
          (cards, statistics.mean(small) / 1e6, statistics.mean(large) / 1e6))
    return entries[cards]["id"], entries[cards + 1]["id"]


def scenario(driver, binary, env, root, out_dir, cards):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    photo_dir = os.path.join(root, "photos")
    os.makedirs(photo_dir)
    large_entry, bare_entry = fill(tw_invoke, data_dir, photo_dir, cards)
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    # The app's start-up routes to "/present" once it has drawn its first page; the measurements start after it.
    wait_for(lambda: window_kit.js(driver, "return !!document.querySelector('#main-content');"), 60,
             "the app's first page")
    baseline = max(round_trip(driver) for _ in range(20)) * 1000
    print("main thread round trip at rest: %.1f ms (load %s)" % (baseline, load()))

    print("scrolling the past page to its end, 40 px a frame (page task: the longest gap of a 5 ms timer in the"
          " page; round trip: of a WebDriver request the program's main thread answers):")
    modes = ("thumbnails", "originals", "hidden", "plain", "still")
    names = {"originals": "originals", "hidden": "floor: no pictures", "plain": "floor: plain page",
             "still": "floor: not scrolled"}
    for i in range(ROUNDS):
        for mode in modes:
            result, pause = measured(driver, SCROLL, mode)
            what = names.get(mode) or ("thumbnails, first view" if i == 0 else "thumbnails")
            long_task = "" if result["longTask"] is None else ", long task %.0f ms" % result["longTask"]
            print("  %-22s %5.1f frames/s, longest frame %5.1f ms, %3d frames over 25 ms of %4d, %d cards, %d px,"
                  " page task %5.1f ms%s, round trip %6.1f ms (load %s)" %
                  (what, result["frames"] * 1000 / result["ms"], result["longest"], result["slow"], result["frames"],
                   result["cards"], result["height"], result["pageTask"], long_task, pause, load()))

    print("opening an entry (rendered: its figures are in the page; painted: the frame after; thumbnail and photo"
          " bytes: the last one's load event):")
    for _ in range(ROUNDS):
        for entry, count, title, what in ((large_entry, 10, "照片 %d" % cards, "ten 20 MB photos"),
                                          (bare_entry, 0, "照片 %d" % (cards + 1), "floor: no photos")):
            result, pause = measured(driver, OPEN, entry, count, title)
            print("  %-17s rendered %6.1f ms, painted %6.1f ms, thumbnail bytes %6.1f ms, thumbnails shown %6.1f ms,"
                  " photo bytes %7.1f ms, photos shown %7.1f ms, page task %6.1f ms, round trip %6.1f ms (load %s)" %
                  (what, result["rendered"], result["painted"], result["thumbBytes"], result["thumbnails"],
                   result["photoBytes"], result["decoded"], result["pageTask"], pause, load()))


if __name__ == "__main__":
    count = int(sys.argv.pop(3)) if len(sys.argv) == 4 else 50
    sys.exit(window_kit.main(lambda *a: scenario(*a, count), __doc__))
