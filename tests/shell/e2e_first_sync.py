#!/usr/bin/env python3
"""A second computer's first sync: two tarnwick programs under one Xvfb, each on its own HOME and data folder,
against the loopback fake cloud service, driven through WebKitWebDriver.

Usage: e2e_first_sync.py <path to tarnwick> <build folder>

Before it ever signs in, device A writes today's page, seals a letter whose unlock time is half a minute ahead,
seals one for a few seconds, opens and answers it once it is open, and keeps a draft letter; then it signs in and
syncs. Device B opens (its present page makes an empty page for today), signs in and syncs: no conflict, today's
page shows A's words, and the draft letter and the opened letter with its answer are there. Once the other
letter's time has come, A and B sync again and B reads it whole. Then the service fails B's sync; once it is back
and the automatic sync finishes, nothing red is left in the cloud section, and nothing waits on either device.
Screenshots of B's present page and of its cloud section after the recovery, in the light and dark themes, go to
<build folder>/first-sync-b-*.png.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import page_kit  # noqa: E402
import window_kit  # noqa: E402
from window_kit import check, invoke, js, wait_for  # noqa: E402
from page_kit import SECTION, click_button, section_text  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
EMAIL = "he@example.com"
USERNAME = "he_3"
PASSWORD = "a-password-never-stored"
WORDS_A = "清晨的河边 written on A before sign-in"
PULL = "/rest/v1/rpc/sync_pull"


class Device(page_kit.Device):
    """One program of the run, started and called as this run does."""

    def start(self, binary):
        driver = self.driver
        driver.start(binary)
        wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
        invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
        window_kit.reload(driver)
        wait_for(lambda: js(driver, "return !!document.querySelector('#main-content');"), 60, "the app's first page")

    def call(self, name, args=None):
        answer = invoke(self.driver, name, args)
        check("value" in answer, "device %s: %s answered %r" % (self.name, name, answer))
        return answer["value"]


def sign_in(device, fake):
    """Signs in with an e-mail code and turns sync on."""
    device.call("cloud_send_email_code", {"email": EMAIL, "intent": "login"})
    code = fake.ask("code " + EMAIL)["code"]
    check(device.call("cloud_verify_email_code", {"email": EMAIL, "code": code}).get("session") == "signedIn",
          "device %s signed in" % device.name)
    check(device.call("set_cloud_enabled", {"enabled": True}).get("enabled") is True,
          "device %s turned sync on" % device.name)


def open_settings(device):
    page_kit.go(device.driver, SETTINGS, "return location.hash === '#/settings' && !!%s;" % SECTION,
                "the settings page")


def sync_now(device):
    """Presses "立即同步" in the cloud section and waits for the run to end; answers the status after it."""
    driver = device.driver
    open_settings(device)
    before = device.call("get_cloud_status").get("lastSyncedAt")
    click_button(driver, "立即同步", SECTION)

    def ended():
        status = device.call("get_cloud_status")
        return status if status.get("lastSyncedAt") not in (None, before) and status.get("phase") == "idle" else None
    wait_for(ended, 120, "the sync run of device " + device.name)
    return device.call("get_cloud_status")


def letter(device, title, body, unlock_at=None):
    args = {"kind": "letter", "title": title, "body": body}
    if unlock_at is not None:
        args.update(status="sealed", unlockAt=unlock_at)
    return device.call("create_entry", {"input": args})["id"]


def shoot(driver, out_dir, name, scroll_to=None):
    if scroll_to:
        js(driver, "%s?.scrollIntoView({block: 'center'});" % scroll_to)
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "document.activeElement?.blur(); await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        with open(os.path.join(out_dir, "first-sync-b-%s-%s.png" % (name, theme)), "wb") as shot:
            shot.write(driver.screenshot())
    js(driver, "document.documentElement.setAttribute('data-theme', 'light');")


def write_before_sign_in(a):
    """A's journal before its first sign-in; answers the ids of the letters."""
    page_kit.write_today(a.driver, WORDS_A)
    now = int(time.time() * 1000)
    ids = {"later": letter(a, "半分钟后的信", "这封信的话半分钟后才能读", now + 30_000),
           "opened": letter(a, "几秒后的信", "这封信已经拆开并回复", now + 3_000),
           "draft": letter(a, "还没写完的信", "草稿里的话")}
    wait_for(lambda: int(time.time() * 1000) > now + 3_500, 10, "the few seconds of the short letter")
    a.call("open_letter", {"id": ids["opened"]})
    ids["reply"] = a.call("create_entry", {"input": {"kind": "reflection", "title": "回信",
                                                     "body": "读完了", "parentId": ids["opened"]}})["id"]
    return ids, now + 30_000


def scenario(binary, out_dir, root, display, fake):
    a = Device("a", root, display)
    b = Device("b", root, display)
    try:
        a.start(binary)
        ids, later_unlock = write_before_sign_in(a)
        sign_in(a, fake)
        status = sync_now(a)
        check(status["conflictCount"] == 0, "A's first sync raised no conflict: %r" % status)

        # B opens on its present page, which makes today's page before B ever signs in.
        b.start(binary)
        page_kit.go_present(b.driver)
        sign_in(b, fake)
        status = sync_now(b)
        check(status["conflictCount"] == 0, "B's first sync raised no conflict: %r" % status)
        check("查看冲突" not in section_text(b.driver), "no conflict button on B")
        page_kit.go_present(b.driver)
        wait_for(lambda: WORDS_A in page_kit.journal_text(b.driver), 30, "A's words on B's present page")
        pages = b.call("list_entries", {"query": {"kinds": ["journal"]}})["items"]
        check(len(pages) == 1, "B holds one page of today: %r" % pages)
        shoot(b.driver, out_dir, "present")
        opened = b.call("get_entry", {"id": ids["opened"]})
        check(opened["body"] == "这封信已经拆开并回复", "the opened letter whole on B: %r" % opened["body"])
        reply = b.call("get_entry", {"id": ids["reply"]})
        check(reply["parentId"] == ids["opened"], "the reply under its letter on B")
        check(b.call("get_entry", {"id": ids["draft"]})["body"] == "草稿里的话", "the draft letter on B")

        # The other letter's time comes: A's sync sends its words, B's reads them.
        wait_for(lambda: int(time.time() * 1000) > later_unlock + 500, 60, "the half minute of the later letter")
        sync_now(a)
        sync_now(b)
        later = b.call("get_entry", {"id": ids["later"]})
        check(later["body"] == "这封信的话半分钟后才能读", "the later letter whole on B: %r" % later["body"])

        # The service fails B's sync, then comes back and the next sync, not started from the section, succeeds.
        for _ in range(3):
            fake.ask("fault POST %s 503 {\"code\":\"PGRST000\",\"message\":\"down\",\"details\":null,\"hint\":null}" % PULL)
        open_settings(b)
        click_button(b.driver, "立即同步", SECTION)
        wait_for(lambda: b.call("get_cloud_status").get("phase") == "needsAttention", 60, "B's failed sync")
        b.call("cloud_sync_now")
        wait_for(lambda: "已启用" in section_text(b.driver) and "云同步已在本机启用。" in section_text(b.driver), 60,
                 "B's section after the service came back")
        red = js(b.driver, "return %s.querySelector('.tw-cloud__error')?.textContent ?? null;" % SECTION)
        check(red is None, "no alert left once the service is back: %r" % red)
        shoot(b.driver, out_dir, "cloud", SECTION)

        for device in (a, b):
            status = sync_now(device)
            check((status["pendingCount"], status["conflictCount"]) == (0, 0),
                  "nothing waits on %s at the end: %r" % (device.name, status))
    finally:
        a.stop()
        b.stop()


def main():
    return page_kit.main_two_devices(scenario, __doc__, "tw-e2e-first-sync-", " ".join((EMAIL, USERNAME, PASSWORD)))


if __name__ == "__main__":
    sys.exit(main())
