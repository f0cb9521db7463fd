#!/usr/bin/env python3
"""Drives the search and timeline pages of the real tarnwick program under Xvfb through WebKitWebDriver.

Usage: e2e_timeline_search.py <path to tarnwick> <build folder> [entries]

Starts the program once to learn its data directory, quits, fills that journal through tw-invoke (beside the
program in <build folder>/tests) with entries in Chinese and English spread over the last 25 years and the next two
(default 3,000), and starts again: a search for the Chinese word "灯塔" and one for the English word "lighthouse",
typed key by key, show hits with their highlighted snippets; the timeline's rail jumps to the year 20 years back,
which paints that year's group, scrolling up from there shows the entries just before it in order, and "今天" returns
to the marker; the settings page shows its sections while the answer of list_tags is held back. Screenshots go to
<build folder>/tlsearch-*.png.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from page_kit import APP, fill_timeline  # noqa: E402
from window_kit import check, element, js, wait_for  # noqa: E402


def shot(driver, out_dir, name):
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "document.activeElement?.blur(); await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        data = driver.screenshot()
        with open(os.path.join(out_dir, "tlsearch-%s-%s.png" % (name, theme)), "wb") as out:
            out.write(data)
        check(data.startswith(b"\x89PNG"), "screenshot tlsearch-%s-%s.png" % (name, theme))
    js(driver, "document.documentElement.removeAttribute('data-theme');")


HITS = """
// The hits of an earlier query stay on screen, dimmed, until the new answer comes.
if (document.querySelector('.tw-search-results[aria-busy="true"]')) return null;
const options = [...document.querySelectorAll('[role=listbox][aria-label="搜索结果"] [role=option]')];
return options.map((o) => [o.id, [...o.querySelectorAll('.tw-search-hit__match mark')].map((m) => m.textContent),
                           o.querySelector('.tw-search-hit__match')?.textContent ?? '']);
"""


def search_for(driver, word):
    box = element(driver, "input[data-shortcut-focus=search]")
    driver.request("POST", driver.s("/element/%s/clear" % box), {})
    driver.request("POST", driver.s("/element/%s/click" % box), {})
    driver.request("POST", driver.s("/element/%s/value" % box), {"text": word})

    def hits():
        found = js(driver, HITS)
        query = js(driver, "return new URLSearchParams(location.hash.split('?')[1] ?? '').get('q');")
        return found if found and query == word and all(h[1] for h in found) else None
    found = wait_for(hits, 60, "hits for %s" % word)
    check(all(m.lower() == word.lower() for h in found for m in h[1]), "every mark is the word: %r" % found[:2])
    check(found[0][0] == "search-hit-0", "options are numbered from 0")
    check(js(driver, "return document.querySelector('input[data-shortcut-focus=search]').getAttribute('aria-activedescendant');")
          == "search-hit-0", "the first hit is active")
    return found


def scenario(driver, binary, env, root, out_dir, count):
    # This user has seen the first-start guide, which would otherwise make the page inert.
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir, {"onboardingDone": True})
    fill_timeline(tw_invoke, data_dir, count)

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    window_kit.open_route(driver, APP + "/search", 60)
    wait_for(lambda: js(driver, "return !!document.querySelector('input[data-shortcut-focus=search]');"), 60,
             "the search box")

    chinese = search_for(driver, "灯塔")
    check("远处的灯塔亮了" in chinese[0][2], "the Chinese snippet shows its sentence: %r" % chinese[0][2])
    shot(driver, out_dir, "search-zh")
    english = search_for(driver, "lighthouse")
    check("old lighthouse was lit" in english[0][2], "the English snippet shows its sentence: %r" % english[0][2])
    shot(driver, out_dir, "search-en")

    window_kit.open_route(driver, APP + "/timeline", 60)
    year = time.localtime().tm_year - 20
    label = "跳到 %d 年" % year
    wait_for(lambda: js(driver, "return !!document.querySelector('nav[aria-label=\"按年份跳转\"] button[aria-label=\"' + args[0] + '\"]');",
                        label), 60, "the rail to offer %d" % year)
    check(js(driver, "return !document.getElementById('timeline-' + args[0]);", str(year)), "%d is not loaded yet" % year)
    shot(driver, out_dir, "timeline")
    jumped = time.monotonic()
    js(driver, "document.querySelector('nav[aria-label=\"按年份跳转\"] button[aria-label=\"' + args[0] + '\"]').click();", label)
    wait_for(lambda: js(driver, "return document.activeElement?.id === 'timeline-' + args[0] + '-heading';", str(year)),
             180, "the jump to %d" % year)
    print("jump %d years back: heading focused after %.0f ms (WebDriver round trips included)"
          % (time.localtime().tm_year - year, (time.monotonic() - jumped) * 1000))
    # The rows of a group are drawn once the page sees it near the view (an observer's callback, a frame or more
    # after the scroll on a loaded machine), so the wait covers them too.
    top = wait_for(lambda: (lambda t: t if abs(t[0]) < 200 and t[1] > 0 and t[2] == str(year) else None)(js(driver, "const s = document.getElementById('timeline-' + args[0]).getBoundingClientRect();"
                     "const c = document.querySelector('.tw-page__scroll').getBoundingClientRect();"
                     "return [s.top - c.top, document.querySelectorAll('#timeline-' + args[0] + ' li').length,"
                     " document.querySelector('nav[aria-label=\"按年份跳转\"] [aria-current=true]')?.textContent];", str(year))),
                   30, "the year's group at the top with its rows drawn")
    check( top[1] > 0 and top[2] == str(year), "the year's group is at the top with its entries: %r" % top)
    shot(driver, out_dir, "timeline-jumped")

    # Scrolling up from the year, a screen at a time as a person would: the entries just before it come, in the
    # line's order, with none missing.
    for _ in range(12):
        js(driver, "const box = document.querySelector('.tw-page__scroll');"
                   "box.dispatchEvent(new WheelEvent('wheel', {bubbles: true, deltaY: -600}));"
                   "box.scrollTop -= 600;"
                   "for (let i = 0; i < 3; i += 1) await new Promise((done) => requestAnimationFrame(done));")
        wait_for(lambda: js(driver, "return document.querySelector('.tw-timeline-sr').textContent.startsWith('已显示');"),
                 30, "the rows above to load")
    numbers = js(driver, "return [...document.querySelectorAll('[data-timeline-gap] ~ section .tw-timeline-card__title')]"
                         ".map((t) => Number((t.textContent.match(/^第 (\\d+) 条/) ?? [])[1]));")
    numbers = [n for n in numbers if n is not None]
    check(len(numbers) > 40 and all(b == a - 1 or b == a - 2 for a, b in zip(numbers, numbers[1:])),
          "the rows above the year follow each other: %r" % numbers[:12])
    check(js(driver, "return !!document.getElementById('timeline-' + args[0]);", str(year + 1)),
          "the year after %d came above it" % year)

    # "今天" returns to the marker.
    js(driver, "[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '今天').click();")
    wait_for(lambda: js(driver, "return document.activeElement?.id === 'timeline-now';"), 60, "the marker after 今天")
    check(True, "今天 returns to the marker")

    settings_before_tags(driver)


# Holds back the answers of list_tags: the bridge's answers come as DOM events on the document, so a capturing
# listener on the window sees each one before the bridge does and can keep it until released.
HOLD_TAGS = """
window.__twHeld = [];
window.__twTagCalls = new Set();
window.__twHold ??= (() => {
  window.addEventListener('tarnwick-bridge-call', (event) => {
    const { id, message } = event.detail ?? {};
    try { if (JSON.parse(message.text).cmd === 'list_tags') window.__twTagCalls.add(id); } catch (e) { /* not a command */ }
  }, {capture: true});
  window.addEventListener('tarnwick-bridge-answer', (event) => {
    const answer = event.detail;
    if (!window.__twTagCalls.delete(answer?.id)) return;
    event.stopImmediatePropagation();
    window.__twHeld.push(answer);
  }, {capture: true});
  return true;
})();
return true;
"""

RELEASE_TAGS = """
const held = window.__twHeld;
window.__twHeld = [];
window.__twTagCalls = {add() {}, delete() { return false; }};
for (const answer of held) document.dispatchEvent(new CustomEvent('tarnwick-bridge-answer', {detail: answer}));
return held.length;
"""

SETTINGS_STATE = """
const labels = ['键盘快捷键', '外观设置', '数据与备份', '全局标签', '关于 Tarnwick'];
return {sections: labels.filter((l) => document.querySelector('section[aria-label="' + l + '"]')),
        tagsLoading: !!document.querySelector('section[aria-label="全局标签"] [aria-label="正在载入标签"]'),
        held: window.__twHeld.length};
"""


def settings_before_tags(driver):
    """The settings page shows its sections while the tags are still on their way."""
    js(driver, HOLD_TAGS)
    window_kit.open_route(driver, APP + "/settings", 60)
    state = wait_for(lambda: (lambda s: s if s["held"] > 0 and len(s["sections"]) == 5 else None)(js(driver, SETTINGS_STATE)),
                     60, "the settings sections while list_tags is held")
    check(state["tagsLoading"], "the tag section says it is loading while the other sections show: %r" % state)
    check(js(driver, RELEASE_TAGS) > 0, "the held tag answers were released")
    wait_for(lambda: not js(driver, SETTINGS_STATE)["tagsLoading"], 60, "the tags after their answer")
    check(True, "the settings page shows its sections before the tags' answer")


if __name__ == "__main__":
    entries = int(sys.argv.pop(3)) if len(sys.argv) == 4 else 3000
    sys.exit(window_kit.main(lambda *a: scenario(*a, entries), __doc__))
