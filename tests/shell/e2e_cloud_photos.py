#!/usr/bin/env python3
"""A photo travels to the real tarnwick program under Xvfb, through WebKitWebDriver.

Usage: e2e_cloud_photos.py <path to tarnwick> <build folder>

Two journals share one account on the loopback fake of the cloud service: A is a journal driven by tw-invoke
--test-ca (with a home of its own), B is the program. Both know one moment of today. A adds a photo to it and
syncs; on B the settings page's "立即同步" brings it down, and B's present page shows the photo in that moment,
decoded, with the bytes A added. A screenshot of the moment goes to <build folder>/cloud-photo.png.
"""

import hashlib
import json
import os
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
import window_kit  # noqa: E402
from page_kit import SECTION, InvokedJournal, b_call, click_button, main_with_fake, section_text  # noqa: E402
from window_kit import check, invoke, js, wait_for  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
PRESENT = "tw-app://localhost/index.html#/present"
SIGN_IN = {"identifier": "mia_1", "password": "pw-mia-123"}


def today_moment():
    now = int(time.time() * 1000)
    return {"recordType": "entry", "id": str(uuid.uuid4()), "kind": "moment", "dimension": "present", "revision": 1,
            "syncVersion": str(uuid.uuid4()), "title": "湖边的下午", "occurredAt": now, "occurredPrecision": "minute",
            "endedAt": None, "localDate": None, "mood": None, "status": None, "unlockAt": None, "openedAt": None,
            "starred": False, "parentId": None, "clientRequestId": None, "createdAt": now, "updatedAt": now,
            "deletedAt": None, "sealedLocked": False,
            "payload": {"mode": "plaintext", "body": "", "bodyFormat": "plain", "meta": {}},
            "tags": [], "planSteps": [], "attachments": []}


def scenario(driver, binary, env, root, out_dir, fake, account):
    moment = fake.ask("put %s %s" % (account, json.dumps(today_moment())))["record"]["id"]
    a = InvokedJournal(os.path.join(out_dir, "tests", "tw-invoke"), fake.info["caFile"])
    for name, args in (("set_cloud_enabled", {"enabled": True}), ("cloud_sign_in_with_identifier", SIGN_IN),
                       ("cloud_sync_now", {})):
        a.call(name, args)
    photo = run_kit.png(48, 32, b"\xe0\x60\x20")
    path = os.path.join(a.work, "lake.png")
    with open(path, "wb") as out:
        out.write(photo)
    a.call("add_attachment", {"input": {"entryId": moment, "source": {"type": "path", "path": path}}})
    a.call("cloud_sync_now", {})

    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    wait_for(lambda: js(driver, "return !!document.querySelector('#main-content');"), 60, "the app's first page")
    b_call(driver, "set_cloud_enabled", {"enabled": True})
    b_call(driver, "cloud_sign_in_with_identifier", SIGN_IN)

    window_kit.open_route(driver, SETTINGS)
    wait_for(lambda: "立即同步" in section_text(driver), 60, "the sync button of the cloud section")
    click_button(driver, "立即同步", SECTION)
    wait_for(lambda: b_call(driver, "get_entry", {"id": moment})["attachments"], 60, "the photo on B")
    attachment = b_call(driver, "get_entry", {"id": moment})["attachments"][0]
    with open(attachment["path"], "rb") as source:
        held = source.read()
    check(hashlib.sha256(held).digest() == hashlib.sha256(photo).digest(), "B holds A's bytes: %r" % attachment)

    window_kit.open_route(driver, PRESENT)
    image = "document.querySelector('.tw-present-moment img')"
    wait_for(lambda: js(driver, "const i = %s; return !!i && i.complete && i.naturalWidth > 0;" % image), 60,
             "the photo decoded in the moment on the present page")
    check(js(driver, "return %s.naturalWidth;" % image) == 48, "the photo is the one A added")
    js(driver, "%s.scrollIntoView({block: 'center'});"
               "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));" % image)
    shot = driver.screenshot()
    with open(os.path.join(out_dir, "cloud-photo.png"), "wb") as out:
        out.write(shot)


if __name__ == "__main__":
    sys.exit(main_with_fake(scenario, __doc__, "mia@example.com mia_1 pw-mia-123"))
