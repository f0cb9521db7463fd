#!/usr/bin/env python3
"""Drives the past page of the real tarnwick program under Xvfb through WebKitWebDriver, on a large journal.

Usage: e2e_past.py <path to tarnwick> <build folder> [entries]

Starts the program once to learn its data directory, quits, fills that journal through tw-invoke (beside the
program in <build folder>/tests) with past entries (default 3,000; every seventh tagged "旅行"), and starts again:
the list's first page shows, scrolling to its end loads the next page by cursor, a tag narrows the list, an entry
is trashed, shown in the trash and restored. Screenshots go to <build folder>/past-*.png.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from page_kit import PAST_TAG as TAG, fill_past  # noqa: E402
from window_kit import check, invoke, js, wait_for  # noqa: E402

PAST = "tw-app://localhost/index.html#/past"


def cards(driver):
    return js(driver, "return [...document.querySelectorAll('article[data-entry-id]')]"
                      ".map((a) => [a.dataset.entryId, a.querySelector('.tw-past-card__title').textContent,"
                      " a.textContent.includes('#' + args[0])]);", TAG)


def shot(driver, out_dir, name):
    js(driver, "document.activeElement?.blur(); await document.fonts.ready;"
               "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));")
    data = driver.screenshot()
    with open(os.path.join(out_dir, "past-%s.png" % name), "wb") as out:
        out.write(data)
    check(data.startswith(b"\x89PNG"), "screenshot past-%s.png" % name)


def click_button(driver, name, scope="document"):
    return js(driver, "const b = [...%s.querySelectorAll('button')].find((x) => (x.getAttribute('aria-label') ?? x.textContent.trim()) === args[0]);"
                      "if (!b) return false; b.click(); return true;" % scope, name)


def scenario(driver, binary, env, root, out_dir, count):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    fill_past(tw_invoke, data_dir, count)

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    # This journal's user has seen the first-start guide; without that it covers the page and makes it inert.
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    driver.request("POST", driver.s("/url"), {"url": PAST})
    first = wait_for(lambda: (lambda c: c if len(c) >= 30 else None)(cards(driver)), 60, "the first page of cards")
    check(len(first) == 30 and first[0][1] == "过去 000000" and first[29][1] == "过去 000029",
          "the first page holds the 30 newest: %r" % [c[1] for c in first[:3]])
    shot(driver, out_dir, "first-page")

    # The sentinel at the list's end loads the next page by cursor as it scrolls into view.
    js(driver, "document.querySelector('[data-past-sentinel]').scrollIntoView();")
    second = wait_for(lambda: (lambda c: c if len(c) >= 60 else None)(cards(driver)), 60, "the second page")
    titles = [c[1] for c in second]
    check(titles == ["过去 %06d" % i for i in range(60)], "the next page follows on: %r" % titles[28:32])
    js(driver, "document.querySelector('[data-past-sentinel]').scrollIntoView();")
    wait_for(lambda: len(cards(driver)) >= 90, 60, "the third page")
    shot(driver, out_dir, "scrolled")

    # A tag narrows the list to its entries.
    js(driver, "document.querySelector('.tw-page__scroll').scrollTop = 0;")
    check(click_button(driver, "#" + TAG, "document.querySelector('article[data-entry-id]')"), "the first card's tag is clicked")
    tagged = wait_for(lambda: (lambda c: c if c and len(c) == 30 and all(x[2] for x in c) and c[1][1] == "过去 000007" else None)(cards(driver)),
                      60, "the tagged list")
    check([c[1] for c in tagged[:3]] == ["过去 000000", "过去 000007", "过去 000014"], "only tagged entries: %r" % tagged[:3])
    shot(driver, out_dir, "tag-filter")

    # Trash one entry, find it in the trash, restore it.
    victim_id, victim_title, _ = tagged[1]
    check(click_button(driver, "删除：" + victim_title), "the delete button is clicked")
    wait_for(lambda: js(driver, "return document.body.textContent.includes('已移入回收站');"), 30, "the trash toast")
    wait_for(lambda: victim_id not in [c[0] for c in cards(driver)], 30, "the entry to leave the list")
    driver.request("POST", driver.s("/url"), {"url": "tw-app://localhost/index.html#/past/trash"})
    wait_for(lambda: js(driver, "return !!document.querySelector('li[data-entry-id=\"' + args[0] + '\"]');", victim_id),
             60, "the entry in the trash")
    shot(driver, out_dir, "trash")
    check(click_button(driver, "恢复", "document.querySelector('li[data-entry-id=\"%s\"]')" % victim_id), "restore is clicked")
    wait_for(lambda: js(driver, "return document.body.textContent.includes('已恢复记录')"
                                " && !document.querySelector('li[data-entry-id=\"' + args[0] + '\"]');", victim_id),
             30, "the restore to finish")
    entry = invoke(driver, "get_entry", {"id": victim_id})["value"]
    check(entry["deletedAt"] is None, "the entry is live again")
    driver.request("POST", driver.s("/url"), {"url": PAST})
    wait_for(lambda: victim_id in [c[0] for c in cards(driver)], 60, "the restored entry back in the list")
    shot(driver, out_dir, "restored")


if __name__ == "__main__":
    entries = int(sys.argv.pop(3)) if len(sys.argv) == 4 else 3000
    sys.exit(window_kit.main(lambda *a: scenario(*a, entries), __doc__))
