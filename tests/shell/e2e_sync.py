#!/usr/bin/env python3
"""Two devices of one person stay in step: two tarnwick programs under one Xvfb, each on its own HOME and data
folder, signed in to one account of the loopback fake cloud service, driven through WebKitWebDriver.

Usage: e2e_sync.py <path to tarnwick> <build folder>

Device A writes today's journal page on the present page and presses "立即同步" on the settings page; device B
presses "立即同步" and finds A's words on its own present page; B writes on, syncs, and A sees B's words after its
next sync. The cloud section shows the run at work ("同步处理中") and the last sync time afterwards. Screenshots
of B's present page in the light and dark themes go to <build folder>/sync-b-light.png and sync-b-dark.png.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import page_kit  # noqa: E402
import window_kit  # noqa: E402
from window_kit import Failure, check, invoke, js, wait_for  # noqa: E402
from page_kit import SECTION, section_text  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
EMAIL = "lin@example.com"
USERNAME = "lin_2"
PASSWORD = "a-password-never-stored"
WORDS_A = "山间的雾散了 from the laptop"
WORDS_B = "晚上又下起雨 from the desktop"
OUT_DIR = "."


def failure_shot():
    """What the person would have seen when a page never came goes beside the other screenshots."""
    return os.path.join(OUT_DIR, "sync-failed.png")


def start_signed_in(device, binary, fake):
    """Starts the program, leaves the first-start guide behind, signs in with an e-mail code and turns sync on."""
    driver = device.driver
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    js(driver, "window.__twErrors = []; addEventListener('error', (e) => window.__twErrors.push(String(e.message)));"
               "addEventListener('unhandledrejection', (e) => window.__twErrors.push(String(e.reason)));"
               "const original = console.error; console.error = (...a) => { window.__twErrors.push(a.map(String).join(' ')); original(...a); };")
    wait_for(lambda: js(driver, "return !!document.querySelector('#main-content');"), 60, "the app's first page")
    sent = invoke(driver, "cloud_send_email_code", {"email": EMAIL, "intent": "login"})
    check("value" in sent, "device %s asked for an e-mail code: %r" % (device.name, sent))
    code = fake.ask("code " + EMAIL)["code"]
    status = invoke(driver, "cloud_verify_email_code", {"email": EMAIL, "code": code})
    check(status.get("value", {}).get("session") == "signedIn", "device %s signed in: %r" % (device.name, status))
    status = invoke(driver, "set_cloud_enabled", {"enabled": True})
    check(status.get("value", {}).get("enabled") is True, "device %s turned sync on: %r" % (device.name, status))


def sync_now(device):
    """Presses "立即同步" in the cloud section and waits for the run to end with a last sync time."""
    driver = device.driver
    page_kit.go(driver, SETTINGS, "return location.hash === '#/settings' && !!%s;" % SECTION, "the settings page",
                failure_shot())
    wait_for(lambda: "云同步已在本机启用。" in section_text(driver), 30, "the enabled status on " + device.name)
    before = invoke(driver, "get_cloud_status")["value"].get("lastSyncedAt")
    # Every text the section shows while the run works is kept, however briefly it shows.
    js(driver, "window.__twSectionTexts = new Set(); const section = %s;"
               "window.__twSectionWatch?.disconnect();"
               "window.__twSectionWatch = new MutationObserver(() => window.__twSectionTexts.add(section.textContent));"
               "window.__twSectionWatch.observe(section, {subtree: true, childList: true, characterData: true});"
               % SECTION)
    script = ("const b = [...%s.querySelectorAll('button')].find((x) => x.textContent.trim() === '立即同步'"
              " && !x.disabled); if (!b) return false; b.click(); return true;") % SECTION
    wait_for(lambda: js(driver, script), 30, "the sync button on " + device.name)

    def synced():
        status = invoke(driver, "get_cloud_status")["value"]
        return status.get("lastSyncedAt") not in (None, before) and status.get("phase") == "idle"
    wait_for(synced, 60, "the sync run of device " + device.name)
    wait_for(lambda: "尚未同步" not in section_text(driver), 15, "the last sync time in the section")
    seen = js(driver, "window.__twSectionWatch.disconnect(); return [...window.__twSectionTexts];")
    check(any("同步处理中" in text for text in seen), "the section showed the run at work on " + device.name)
    toast = js(driver, "return document.body.textContent.includes('同步功能即将开放');")
    check(not toast, "no \"coming soon\" notice after the sync on %s" % device.name)


def scenario(binary, out_dir, root, display, fake):
    global OUT_DIR
    OUT_DIR = out_dir
    a = page_kit.Device("a", root, display)
    b = page_kit.Device("b", root, display)
    try:
        start_signed_in(a, binary, fake)
        start_signed_in(b, binary, fake)
        # Both journals are empty: their first runs make them ready to send what is written next.
        sync_now(a)
        sync_now(b)

        page_kit.write_today(a.driver, WORDS_A, failure_shot())
        sync_now(a)
        check(True, "device A wrote today's page and synced")

        sync_now(b)
        page_kit.go_present(b.driver, failure_shot())
        try:
            wait_for(lambda: WORDS_A in page_kit.journal_text(b.driver), 30, "A's words on B's present page")
        except Failure:
            print("B journal:", invoke(b.driver, "list_entries", {"query": {"kinds": ["journal"]}}))
            print("A journal:", invoke(a.driver, "list_entries", {"query": {"kinds": ["journal"]}}))
            print("A status:", invoke(a.driver, "get_cloud_status"))
            print("B text:", page_kit.journal_text(b.driver))
            print("pushes:", fake.ask("requests /rest/v1/rpc/sync_push"))
            raise
        check(True, "device B shows A's page after its sync")
        for theme in ("light", "dark"):
            js(b.driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                         "document.activeElement?.blur(); await document.fonts.ready;"
                         "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));",
               theme)
            with open(os.path.join(out_dir, "sync-b-%s.png" % theme), "wb") as shot:
                shot.write(b.driver.screenshot())

        # B writes on in the same page; A follows after both synced.
        js(b.driver, "document.documentElement.setAttribute('data-theme', 'light');")
        page_kit.write_today(b.driver, " " + WORDS_B, failure_shot())
        sync_now(b)
        sync_now(a)
        page_kit.go_present(a.driver, failure_shot())
        both = (WORDS_A, WORDS_B)
        wait_for(lambda: all(words in page_kit.journal_text(a.driver) for words in both), 30,
                 "B's words on A's present page")
        check(True, "device A shows B's words after its sync")
        # Each journal keeps its own ids; the page's words are the same on both.
        bodies = []
        for device in (a, b):
            pages = invoke(device.driver, "list_entries", {"query": {"kinds": ["journal"]}})["value"]["items"]
            check(len(pages) == 1, "device %s holds one journal page: %r" % (device.name, pages))
            entry = invoke(device.driver, "get_entry", {"id": pages[0]["id"]})["value"]
            bodies.append(entry["body"])
        check(bodies[0] == bodies[1], "both journals hold the same page: %r" % bodies)
    finally:
        a.stop()
        b.stop()


def main():
    return page_kit.main_two_devices(scenario, __doc__, "tw-e2e-sync-", " ".join((EMAIL, USERNAME, PASSWORD)))


if __name__ == "__main__":
    sys.exit(main())
