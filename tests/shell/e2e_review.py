#!/usr/bin/env python3
"""Drives the review page of the real tarnwick program under Xvfb through WebKitWebDriver, as a person writes.

Usage: e2e_review.py <path to tarnwick> <build folder>

Starts the program once to learn its data directory, quits, gives that journal a week of entries through tw-invoke
(beside the program in <build folder>/tests), and starts again: the week's statistics show, a week review is typed
and saved, found in the history after a reload and opened in its dialog. Screenshots of the page and the dialog in
the light and the dark theme go to <build folder>/review-*.png.
"""

import datetime
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from window_kit import check, invoke, js, type_into, wait_for  # noqa: E402

REVIEW = "tw-app://localhost/index.html#/review"
TITLE = "Week of the move"
BODY = "Boxes carried up the stairs; the new window faces the sea."


def week_start_ms():
    """Local midnight of this week's Monday, as the program computes it in the same time zone."""
    today = datetime.date.today()
    monday = today - datetime.timedelta(days=today.weekday())
    return int(datetime.datetime(monday.year, monday.month, monday.day).timestamp() * 1000)


def fill(tw_invoke, data_dir):
    """A few entries of this week and a page that has seen the first-start guide, made through the commands."""
    hour = 3600000
    monday = week_start_ms()
    inputs = [
        {"kind": "experience", "title": "Moving day", "body": "Carried forty boxes.", "starred": True,
         "occurredAt": monday + 9 * hour},
        {"kind": "mood", "mood": 4, "occurredAt": monday + 10 * hour},
        {"kind": "mood", "mood": 2, "occurredAt": monday + 11 * hour},
        {"kind": "dream", "title": "See the northern lights", "occurredAt": monday + 12 * hour},
    ]
    lines = [json.dumps({"cmd": "create_entry", "args": {"input": i}}) for i in inputs]
    # Today's journal page, which the present page would otherwise create whenever it gets to load before the
    # review opens: made here, the week always holds five entries.
    now = datetime.datetime.now().astimezone()
    lines.append(json.dumps({"cmd": "get_or_create_journal", "args": {"input": {
        "localDate": now.date().isoformat(), "tzOffsetMinutes": int(now.utcoffset().total_seconds() // 60)}}}))
    lines.append(json.dumps({"cmd": "set_setting", "args": {"key": "onboardingDone", "value": True}}))
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input="\n".join(lines) + "\n", capture_output=True,
                          text=True, check=False)
    check(done.returncode == 0, "tw-invoke ran: %s" % done.stderr[-400:])
    replies = done.stdout.splitlines()
    check(len(replies) == len(lines) and all(r.startswith('{"ok":true') for r in replies),
          "every command succeeded: %r" % [r[:120] for r in replies if not r.startswith('{"ok":true')])


def text_of(driver, css):
    return js(driver, "return document.querySelector(args[0])?.textContent ?? null;", css)


def history_titles(driver):
    return js(driver, "return [...document.querySelectorAll('.tw-review-history__title')].map((t) => t.textContent);")


def open_review(driver):
    # The start-up sends the page to "/present" once it drew its first page; on a busy machine that can come after
    # this address was opened, so the address is opened again whenever the page is elsewhere.
    target = REVIEW[REVIEW.index("#"):]

    def shows_week():
        if js(driver, "return location.hash;") != target:
            driver.request("POST", driver.s("/url"), {"url": REVIEW})
            return False
        return text_of(driver, "[data-review-total]") == "5 条"
    try:
        wait_for(shows_week, 120, "the week's statistics", interval=0.5)
    except window_kit.Failure as failure:
        # What the page showed instead (an error, the empty state, another period), for the one who reads the log.
        shown = js(driver, "return [location.href, document.querySelector('main')?.innerText?.slice(0, 600)];")
        raise window_kit.Failure("%s; the page showed: %r" % (failure, shown)) from None
    wait_for(lambda: history_titles(driver) is not None and
             js(driver, "return !document.querySelector('[aria-label=\"正在加载历史回顾\"]');"), 30, "the history")
    wait_for(lambda: js(driver, "return !!document.querySelector('[aria-label=\"回顾正文\"][contenteditable=true]');"),
             30, "the editor")


def shots(driver, out_dir, name):
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        data = driver.screenshot()
        with open(os.path.join(out_dir, "review-%s-%s.png" % (name, theme)), "wb") as out:
            out.write(data)
        check(data.startswith(b"\x89PNG"), "screenshot review-%s-%s.png" % (name, theme))
    js(driver, "document.documentElement.removeAttribute('data-theme');")


def scenario(driver, binary, env, root, out_dir):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    fill(tw_invoke, data_dir)

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    open_review(driver)
    average = text_of(driver, "[data-review-average]")
    check(average == "平均 3.0 · 平静", "the week's mood average: %r" % average)
    check(history_titles(driver) == [], "no review saved yet")

    type_into(driver, ".tw-review-writer input", TITLE)
    type_into(driver, "[aria-label='回顾正文']", BODY)
    wait_for(lambda: js(driver, "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '保存回顾');"
                                "if (!b || b.disabled) return false; b.click(); return true;"), 30, "the save button")
    wait_for(lambda: js(driver, "return document.body.textContent.includes('回顾已保存');"), 30, "the saved notice")
    wait_for(lambda: history_titles(driver) == [TITLE], 30, "the review in the history")
    shots(driver, out_dir, "page")

    saved = invoke(driver, "list_entries", {"query": {"kinds": ["review"]}})["value"]["items"]
    check(len(saved) == 1 and saved[0]["title"] == TITLE and saved[0]["meta"]["period"] == "week"
          and saved[0]["meta"]["review.totalCount"] == 5, "one week review in the journal: %r" % saved)

    # A reload reads the history from the journal again; the review opens in its dialog.
    window_kit.reload(driver)
    open_review(driver)
    wait_for(lambda: history_titles(driver) == [TITLE], 30, "the review in the history after a reload")
    js(driver, "document.querySelector('.tw-review-history__item').click();")
    wait_for(lambda: text_of(driver, "[role=dialog] [data-route-dialog-title]") == TITLE, 30, "the review's dialog")
    body = wait_for(lambda: text_of(driver, "[role=dialog] [aria-label='回顾正文']"), 30, "the review's body")
    check(BODY in body, "the dialog shows the body: %r" % body)
    check(driver.url().endswith("#/review/" + saved[0]["id"]), "the dialog has the review's address: %s" % driver.url())
    shots(driver, out_dir, "dialog")


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
