#!/usr/bin/env python3
"""Drives the present page of the real tarnwick program under Xvfb through WebKitWebDriver, as a person writes.

Usage: e2e_present.py <path to tarnwick> <build folder>

Types today's journal page and a moment, gives the page's file input a photo, comes back to the page with Ctrl+N
(its head in view with the editor focused, and the caret's line in view after typing far down), quits the program,
starts it again on the same data directory and finds both, the photo served through tw-attachment. Screenshots of
the page as Ctrl+N opens it, in the light and the dark theme, go to <build folder>/present-light.png and
present-dark.png.
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
import window_kit  # noqa: E402
from page_kit import journal_status, open_present  # noqa: E402
from window_kit import check, element, invoke, js, type_into, wait_for  # noqa: E402

JOURNAL = "A windy day at the sea."
MOMENT = "Sunset by the sea"


def png(width, height):
    return run_kit.png(width, height, b"\xf0\x90\x40")


def moment_photo(driver):
    """[src, natural width, alt] of the first moment's photo once it decoded, else None (scrolled into view first:
    the photo loads when it comes near the view)."""
    return js(driver, "const img = document.querySelector('.tw-present-moment img');"
                      "if (!img) return null; img.scrollIntoView({block: 'center'});"
                      "try { await img.decode(); } catch { return null; }"
                      "return [img.src, img.naturalWidth, img.alt];")


HEAD_IN_VIEW = """
const view = document.querySelector('.tw-page__scroll');
const date = document.querySelector('.tw-present-journal__date').getBoundingClientRect();
return [view.scrollTop, date.top >= view.getBoundingClientRect().top];
"""

# The line the caret is in (a collapsed range has no box of its own in this engine), within the page's view.
CARET_IN_VIEW = """
const node = getSelection().focusNode;
const line = (node.nodeType === 1 ? node : node.parentElement).getBoundingClientRect();
const view = document.querySelector('.tw-page__scroll').getBoundingClientRect();
return line.top >= view.top && line.bottom <= view.bottom;
"""


def ctrl_n(driver):
    driver.request("POST", driver.s("/actions"), {"actions": [{"type": "key", "id": "keys", "actions": [
        {"type": "keyDown", "value": "\ue009"}, {"type": "keyDown", "value": "n"},
        {"type": "keyUp", "value": "n"}, {"type": "keyUp", "value": "\ue009"}]}]})


def scenario(driver, binary, env, root, out_dir):
    photo = os.path.join(tempfile.mkdtemp(dir=root), "sunset.png")
    with open(photo, "wb") as out:
        out.write(png(4, 3))

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    # A fresh journal opens with the first-start guide over an inert page; this user has seen it.
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    open_present(driver)

    type_into(driver, "[aria-label='今日日记正文']", JOURNAL)
    wait_for(lambda: journal_status(driver) == "已保存" and
             JOURNAL in js(driver, "return document.querySelector('[aria-label=\"今日日记正文\"]').textContent;"),
             30, "the journal page to be saved")
    check(True, "today's journal page typed and saved")

    type_into(driver, "input[aria-label='写下这个瞬间']", MOMENT)
    upload = element(driver, "input[type=file][data-testid=moment-file]")
    driver.request("POST", driver.s("/element/%s/value" % upload), {"text": photo})
    wait_for(lambda: js(driver, "return document.querySelector('.tw-present-picked')?.textContent ?? '';") == "sunset.png",
             15, "the picked photo's chip")
    save = js(driver, "const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '记下');"
                      "b.click(); return true;")
    check(save is True, "the moment is sent")
    shown = wait_for(lambda: moment_photo(driver), 30, "the moment's photo")
    check(shown[0].startswith("tw-attachment://localhost/") and shown[1] == 4,
          "the photo shows through tw-attachment: %r" % shown)

    # Back from another page with Ctrl+N: the editor has focus and the page shows its head; the work in the moment
    # card had scrolled the page down.
    # A dozen thoughts more make the side column longer than the window, its moment composer below the fold.
    for i in range(12):
        invoke(driver, "create_entry", {"input": {"kind": "thought", "body": "念头 %d" % (i + 1)}})
    window_kit.reload(driver)
    window_kit.open_route(driver, "tw-app://localhost/index.html#/past", 30)
    ctrl_n(driver)
    wait_for(lambda: js(driver, "return location.hash === '#/present' && document.activeElement?.getAttribute("
                                "'aria-label') === '今日日记正文';"), 30, "Ctrl+N to focus the journal editor")
    head = js(driver, HEAD_IN_VIEW)
    check(head == [0, True], "the page opens with its head in view, the editor focused: %r" % head)
    # Only the page's own container scrolls: nothing on the long page (its hidden label and file field included)
    # makes the document or the route area taller than the window, which focus could then scroll as a whole.
    # Measured once the page's entrance has ended: while it rises its last 8 px, the route area holds it.
    # An endless animation (a button's spinner) never finishes: only the ones that end are waited for.
    window = js(driver, "await Promise.all(document.getAnimations()"
                        ".filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)"
                        ".map((a) => a.finished.catch(() => null)));"
                        "const main = document.querySelector('.tw-shell__main');"
                        "return [document.documentElement.scrollHeight, innerHeight, main.scrollHeight, main.clientHeight];")
    check(window[0] <= window[1] and window[2] <= window[3],
          "neither the window nor the route area around the page scrolls: %r" % (window,))
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "document.activeElement?.blur();"
                   "await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        shot = driver.screenshot()
        with open(os.path.join(out_dir, "present-%s.png" % theme), "wb") as out:
            out.write(shot)
        check(shot.startswith(b"\x89PNG"), "the %s screenshot is in present-%s.png" % (theme, theme))

    js(driver, "document.documentElement.removeAttribute('data-theme');")
    editor = element(driver, "[aria-label='今日日记正文']")
    driver.request("POST", driver.s("/element/%s/click" % editor), {})
    # End once, then 40 short lines: every key is a round through the driver, slow on a busy machine.
    lines = "\ue010" + "\ue007x" * 40
    driver.request("POST", driver.s("/element/%s/value" % editor), {"text": lines}, timeout=240)
    check(js(driver, CARET_IN_VIEW) is True, "typing far down keeps the caret's line in view")
    wait_for(lambda: journal_status(driver) == "已保存", 30, "the longer page to be saved")

    # Quit and start again on the same data directory: both are still there.
    data_dir = invoke(driver, "get_app_info")["value"]["dataDir"]
    tw_invoke = os.path.join(out_dir, "tests", "tw-invoke")
    window_kit.stop_and_release(driver, tw_invoke, data_dir)
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page after the restart")
    open_present(driver)
    body = js(driver, "return document.querySelector('[aria-label=\"今日日记正文\"]').textContent;")
    check(JOURNAL in body, "the journal page is back after the restart: %r" % body)
    text = wait_for(lambda: js(driver, "return document.querySelector('.tw-present-moment__text')?.textContent;"),
                    30, "the moment after the restart")
    check(text == MOMENT, "the moment is back after the restart: %r" % text)
    again = wait_for(lambda: moment_photo(driver), 30, "the moment's photo after the restart")
    check(again[0].startswith("tw-attachment://localhost/") and again[1] == 4 and again[2] == "瞬间的照片",
          "the photo is served through tw-attachment after the restart: %r" % again)


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
