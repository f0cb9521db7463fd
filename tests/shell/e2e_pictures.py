#!/usr/bin/env python3
"""Drives the real tarnwick program under Xvfb through WebKitWebDriver: cards show thumbnails of large photos,
an opened entry shows the photos themselves.

Usage: e2e_pictures.py <path to tarnwick> <build folder>

Starts the program once to learn its data directory, quits, and fills that journal through tw-invoke (beside the
program in <build folder>/tests) with memories of two large photos each (PNGs of noise, about 5 MB, made here and
added by path). Started again, the past page shows every card's photos at the thumbnail's size (within 480 by
480) from addresses that ask for one, and the thumbnails, made after each add, are kept in the generation's
"thumbnails" folder; the first card's title opens the entry, whose photos show at their own size (after their
thumbnails). Screenshots of the past page and of the opened entry in the light and the dark theme go to
<build folder>/pictures-*.png.
"""

import glob
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import window_kit  # noqa: E402
from page_kit import run_calls  # noqa: E402
from run_kit import noise_png  # noqa: E402
from window_kit import check, invoke, js, wait_for  # noqa: E402

PAST = "tw-app://localhost/index.html#/past"
DAY = 86400000
ENTRIES = 4
WIDTH, HEIGHT = 1700, 1150


def fill(tw_invoke, data_dir, photo_dir):
    """Memories one day apart, newest first, each with two photos."""
    start = int(time.time() * 1000) // DAY * DAY - DAY
    entries = run_calls(tw_invoke, data_dir, [
        {"cmd": "create_entry", "args": {"input": {"kind": "memory", "title": "照片 %d" % i, "body": "第 %d 次出门" % i,
                                                   "bodyFormat": "plain", "occurredAt": start - i * DAY,
                                                   "occurredPrecision": "day"}}}
        for i in range(ENTRIES)])
    calls = []
    for i, entry in enumerate(entries):
        for j in range(2):
            path = os.path.join(photo_dir, "photo-%d-%d.png" % (i, j))
            with open(path, "wb") as out:
                out.write(noise_png(WIDTH, HEIGHT, i * 2 + j))
            calls.append({"cmd": "add_attachment",
                          "args": {"input": {"entryId": entry["id"], "source": {"type": "path", "path": path}}}})
    sizes = [os.path.getsize(c["args"]["input"]["source"]["path"]) for c in calls]
    check(min(sizes) > 4_500_000, "the photos are large: %r" % sizes)
    run_calls(tw_invoke, data_dir, calls)
    return [e["id"] for e in entries]


def kept_thumbnails(data_dir):
    return [path for folder in (data_dir, os.path.join(data_dir, ".tw-data-*"))
            for path in glob.glob(os.path.join(folder, "thumbnails", "*-card.jpg"))]


def images(driver, css):
    return js(driver, "return [...document.querySelectorAll(args[0])].map((i) =>"
                      " [i.getAttribute('src'), i.complete, i.naturalWidth, i.naturalHeight]);", css)


def loaded(driver, css, count):
    found = images(driver, css)
    return found if len(found) == count and all(i[1] and i[2] > 0 for i in found) else None


def shot(driver, out_dir, name, theme=None):
    js(driver, "if (args[0]) document.documentElement.setAttribute('data-theme', args[0]);"
               "document.activeElement?.blur(); await document.fonts.ready;"
               "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
    data = driver.screenshot()
    with open(os.path.join(out_dir, "pictures-%s.png" % name), "wb") as out:
        out.write(data)
    check(data.startswith(b"\x89PNG"), "screenshot pictures-%s.png" % name)


def scenario(driver, binary, env, root, out_dir):
    tw_invoke, data_dir = window_kit.made_journal(driver, binary, out_dir)
    photo_dir = os.path.join(root, "photos")
    os.makedirs(photo_dir)
    entry_ids = fill(tw_invoke, data_dir, photo_dir)
    # Made after each add, before anything showed them.
    made = kept_thumbnails(data_dir)
    check(len(made) == ENTRIES * 2, "the adds made the thumbnails: %r" % made)

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page again")
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    window_kit.open_route(driver, PAST)

    # Every card's two photos, at the thumbnail's size, from addresses that ask for one.
    card_images = "article[data-entry-id] img"
    cards = wait_for(lambda: loaded(driver, card_images, ENTRIES * 2), 120, "the cards' photos")
    thumb_height = round(480 * HEIGHT / WIDTH)
    for src, _, width, height in cards:
        check(src.endswith("?thumb=card"), "a card asks for the thumbnail: %s" % src)
        check((width, height) == (480, thumb_height), "a card's photo is the thumbnail's size: %dx%d" % (width, height))
    kept = kept_thumbnails(data_dir)
    check(len(kept) == ENTRIES * 2, "each photo's thumbnail is kept beside the attachments: %r" % kept)
    for theme in ("light", "dark"):
        shot(driver, out_dir, "past-" + theme, theme)
    js(driver, "document.documentElement.setAttribute('data-theme', 'light');")

    # The title opens the entry, which shows the photos themselves.
    opened = js(driver, "const a = document.querySelector('article[data-entry-id=\"' + args[0] + '\"]');"
                        "const t = a?.querySelector('.tw-past-card__title'); if (!t) return false;"
                        "(t.closest('a,button') ?? t).click(); return true;", entry_ids[0])
    check(opened, "the first card's title is clicked")
    wait_for(lambda: (driver.url() or "").endswith("/past/" + entry_ids[0]), 30, "the entry's own page")
    # Its thumbnails paint with the page; each photo itself lies over its thumbnail once loaded.
    wait_for(lambda: loaded(driver, "figure img.tw-past-photo__thumb", 2), 60, "the entry's thumbnails")
    full = wait_for(lambda: loaded(driver, "figure img.tw-past-photo__full", 2), 120, "the entry's photos themselves")
    # Each is shown once decoded, not before.
    wait_for(lambda: loaded(driver, "figure img.tw-past-photo__full:not(.tw-past-photo__full--decoding)", 2), 120,
             "the entry's photos decoded and shown")
    for src, _, width, height in full:
        check("?" not in src, "the entry asks for the photo itself: %s" % src)
        check((width, height) == (WIDTH, HEIGHT), "the entry shows the photo at its size: %dx%d" % (width, height))
    for theme in ("light", "dark"):
        shot(driver, out_dir, "entry-" + theme, theme)


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
