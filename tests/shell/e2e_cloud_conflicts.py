#!/usr/bin/env python3
"""A sync conflict settled in the real tarnwick program under Xvfb, through WebKitWebDriver.

Usage: e2e_cloud_conflicts.py <path to tarnwick> <build folder>

Two journals share one account on the loopback fake of the cloud service: A is a journal driven by tw-invoke
--test-ca (with a home of its own), B is the program. Both hold one entry; B retitles it, A retitles it and
syncs, B syncs. B's settings page then offers "查看冲突（1）"; the dialog shows both versions; "另存为新记录"
opens the new entry's editor and B holds both entries; after B's next sync and A's, A holds both too.
Screenshots of the dialog in the light and the dark theme go to <build folder>/cloud-conflict-light.png and
cloud-conflict-dark.png.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from page_kit import (DIALOG, SECTION, InvokedJournal, b_call, click_button, dialog_title,  # noqa: E402
                      main_with_fake, section_text)
from window_kit import check, invoke, js, wait_for  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
SIGN_IN = {"identifier": "mia_1", "password": "pw-mia-123"}


def retitle(call, entry_id, title):
    revision = call("get_entry", {"id": entry_id})["revision"]
    call("update_entry", {"id": entry_id, "expectedRevision": revision, "patch": {"title": title}})


def scenario(driver, binary, env, root, out_dir, fake, account):
    a = InvokedJournal(os.path.join(out_dir, "tests", "tw-invoke"), fake.info["caFile"])
    for name, args in (("set_cloud_enabled", {"enabled": True}), ("cloud_sign_in_with_identifier", SIGN_IN),
                       ("cloud_sync_now", {})):
        a.call(name, args)
    entry_id = a.call("create_entry", {"input": {"kind": "thought", "title": "共同的记录", "body": "两台电脑都有"}})["id"]
    a.call("cloud_sync_now", {})

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    wait_for(lambda: js(driver, "return !!document.querySelector('#main-content');"), 60, "the app's first page")
    b_call(driver, "set_cloud_enabled", {"enabled": True})
    b_call(driver, "cloud_sign_in_with_identifier", SIGN_IN)
    b_call(driver, "cloud_sync_now")
    check(b_call(driver, "get_entry", {"id": entry_id})["title"] == "共同的记录", "B holds A's entry")

    retitle(lambda n, x: b_call(driver, n, x), entry_id, "B 改的标题")
    retitle(a.call, entry_id, "A 改的标题")
    a.call("cloud_sync_now", {})
    b_call(driver, "cloud_sync_now")

    window_kit.open_route(driver, SETTINGS)
    wait_for(lambda: "查看冲突（1）" in section_text(driver), 60, "the conflict button of the cloud section")
    click_button(driver, "查看冲突（1）", SECTION)
    wait_for(lambda: dialog_title(driver) == "同步冲突", 15, "the conflicts dialog")
    click_button(driver, "查看详情", DIALOG)
    dialog_text = lambda: js(driver, "return %s?.textContent ?? '';" % DIALOG) or ""  # noqa: E731
    wait_for(lambda: "本机版本" in dialog_text() and "A 改的标题" in dialog_text(), 30, "both versions")
    check("B 改的标题" in dialog_text(), "the local version shows: %r" % dialog_text())
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "await document.fonts.ready;"
                   # The dialog opens with an animation: the shot waits for it to end, not for its first frame.
                   "await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        shot = driver.screenshot()
        with open(os.path.join(out_dir, "cloud-conflict-%s.png" % theme), "wb") as out:
            out.write(shot)
        check(shot.startswith(b"\x89PNG"), "the %s screenshot is in cloud-conflict-%s.png" % (theme, theme))

    click_button(driver, "另存为新记录", DIALOG)
    wait_for(lambda: (js(driver, "return location.hash;") or "").startswith("#/settings/cloud-edit/"), 30,
             "the editor of the new entry")
    new_id = js(driver, "return decodeURIComponent(location.hash.split('/').pop());")
    check(new_id != entry_id, "the editor opens the new entry, not the conflicted one")
    wait_for(lambda: js(driver, "return document.querySelector('h1')?.textContent ?? '';").startswith("编辑"), 30,
             "the editor's heading")

    items = b_call(driver, "list_entries", {"query": {"limit": 50}})["items"]
    titles = sorted(e["title"] for e in items if e["kind"] == "thought")
    check(titles == ["A 改的标题", "B 改的标题"], "B holds both entries: %r" % titles)
    check(b_call(driver, "cloud_list_conflicts") == [], "no conflict is left on B")

    # B's next sync sends the new entry; A's next sync brings it.
    b_call(driver, "cloud_sync_now")
    a.call("cloud_sync_now", {})
    items = a.call("list_entries", {"query": {"limit": 50}})["items"]
    titles = sorted(e["title"] for e in items if e["kind"] == "thought")
    check(titles == ["A 改的标题", "B 改的标题"], "after both synced, A holds both entries: %r" % titles)


if __name__ == "__main__":
    sys.exit(main_with_fake(scenario, __doc__, "mia@example.com mia_1 pw-mia-123"))
