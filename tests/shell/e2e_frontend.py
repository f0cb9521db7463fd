#!/usr/bin/env python3
"""Drives the embedded front end in the real tarnwick program under Xvfb through WebKitWebDriver.

Usage: e2e_frontend.py <path to tarnwick> <build folder>

Checks: the first page shows (screenshot <build folder>/tarnwick-first-page.png); every font face the page declares
loads, one per embedded woff2 file; the page loads without a policy violation, while an inline script that the
policy does not list is refused; theme=dark in the address beats a saved light theme; the contract runs on the
desktop transport and a call over its bridge reaches a C++ command and its answer comes back; an attachment image
loads through tw-attachment://localhost/<id>; the shell facilities answer (preset dialog answers under automation,
a real dialog closed without a choice, the theme, a refused command as a text); the close guard refuses the
window's close request and announces it.
"""

import base64
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import window_kit  # noqa: E402
from run_kit import png  # noqa: E402
from window_kit import ask_to_close, check, invoke, main_window, wait_for  # noqa: E402

INDEX = "tw-app://localhost/index.html"


def shell(driver, name, args=None):
    return driver.run_async("return await window.tarnwick.shell(args[0], args[1]);", name,
                            {} if args is None else args)


def refusals(root):
    """The policy refusals the web view reported on the program's console so far."""
    with open(os.path.join(root, "driver.log"), "rb") as log:
        text = log.read().decode(errors="replace")
    return [line for line in text.splitlines() if "Refused to" in line or "Content Security Policy" in line]


def load(driver, url):
    """Opens `url` and waits for the new document (marked ones are the old); a script that meets the old document
    unloading fails, and the wait goes on."""
    driver.run_async("window.__twBeforeLoad = true;")
    driver.request("POST", driver.s("/url"), {"url": url})

    def loaded():
        try:
            return driver.run_async("return !window.__twBeforeLoad && document.readyState === 'complete' && "
                                    "typeof window.tarnwick === 'object';").get("value")
        except window_kit.Failure:
            return False

    wait_for(loaded, 30, "the page at " + url)


def send_close_request(env, title):
    """Asks the window to close as a window manager does: WM_DELETE_WINDOW through WM_PROTOCOLS."""
    ask_to_close(env["DISPLAY"], main_window(env, title))


def scenario(driver, binary, env, root, out_dir):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith(INDEX), 30, "the app's own page")
    load(driver, INDEX)

    # The real first page: the front end mounted into its root element.
    wait_for(lambda: driver.run_async("const root = document.getElementById('root');"
                                      "return !!root && root.childElementCount > 0;").get("value"), 30,
             "the front end to mount")
    # The text waits for its faces: the picture is taken once they are in and two frames were drawn.
    ready = driver.run_async("await document.fonts.ready;"
                             "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
                             "return document.body.innerText.trim().length > 0;")
    check(ready == {"value": True}, "the first page shows text")
    shot = driver.screenshot()
    with open(os.path.join(out_dir, "tarnwick-first-page.png"), "wb") as out:
        out.write(shot)
    check(shot.startswith(b"\x89PNG"), "the first page's screenshot is in tarnwick-first-page.png")

    # Every declared font face loads from the embedded assets, one per woff2 file.
    fonts = len([name for name in os.listdir(os.path.join(out_dir, "frontend", "desktop", "assets"))
                 if name.endswith(".woff2")])
    faces = driver.run_async("const faces = Array.from(document.fonts);"
                             "await Promise.allSettled(faces.map((f) => f.load()));"
                             "return faces.map((f) => [f.family, f.weight, f.status]);")["value"]
    check(all(status == "loaded" for _, _, status in faces), "every declared font face loads: %r" % faces)
    check(len(faces) == fonts, "%d font faces for %d embedded woff2 files" % (len(faces), fonts))

    # theme=dark in the address beats a saved light theme, and the saved theme stays.
    # The page keeps the first-paint copy in step with the stored setting, so both say light.
    invoke(driver, "set_setting", {"key": "theme", "value": "light"})
    driver.run_async("localStorage.setItem('tw.appearance', JSON.stringify({theme: 'light'}));")
    load(driver, INDEX + "?theme=dark")
    check(driver.run_async("return document.documentElement.dataset.theme;") == {"value": "dark"},
          "theme=dark in the address gives the dark first paint")
    load(driver, INDEX + "#/present?theme=dark")
    check(driver.run_async("return document.documentElement.dataset.theme;") == {"value": "dark"},
          "theme=dark after '?' in the fragment gives the dark first paint")
    saved = driver.run_async("return JSON.parse(localStorage.getItem('tw.appearance')).theme;")
    check(saved == {"value": "light"}, "the saved theme is still light: %r" % saved)
    load(driver, INDEX)
    check(driver.run_async("return document.documentElement.dataset.theme;") == {"value": "light"},
          "without the address parameter the saved light theme applies")

    # The contract chose the desktop transport (the page marks its runtime with it), and a call over that bridge
    # reaches the C++ command and its answer comes back.
    check(driver.run_async("return document.documentElement.dataset.runtime;") == {"value": "webkitgtk"},
          "the contract runs on the desktop transport")
    check(invoke(driver, "set_setting", {"key": "theme", "value": "dark"}) == {"value": None}, "set_setting theme")
    settings = invoke(driver, "get_settings")
    check(settings.get("value", {}).get("theme") == "dark", "get_settings answers the stored theme: %r" % settings)
    invoke(driver, "set_setting", {"key": "theme", "value": "system"})

    # An attachment image loads through tw-attachment://localhost/<id>.
    entry = invoke(driver, "create_entry", {"input": {"kind": "moment", "title": "picture",
                                                      "clientRequestId": "e2e-frontend-1"}})["value"]
    image = base64.b64encode(png(3, 2)).decode()
    added = driver.run_async(
        "const bytes = Uint8Array.from(atob(args[1]), (c) => c.charCodeAt(0));"
        "return await window.tarnwick.invoke('add_attachment', {input: {entryId: args[0],"
        "source: {type: 'bytes', bytes, fileName: 'dot.png'}}});", entry["id"], image)
    check("value" in added, "add_attachment answers the attachment: %r" % added)
    size = driver.run_async(
        "const img = new Image(); img.crossOrigin = 'anonymous'; img.src = window.tarnwick.attachmentUrl(args[0]);"
        "await img.decode(); return [img.src, img.naturalWidth, img.naturalHeight];", added["value"]["id"])
    check(size == {"value": ["tw-attachment://localhost/" + added["value"]["id"], 3, 2]},
          "the attachment image loads through tw-attachment://localhost/<id>: %r" % size)

    # The shell facilities.
    check(shell(driver, "window_close") == {"thrown": "shell command window_close is not allowed"},
          "a shell command the page may not call answers a text error")
    check(shell(driver, "set_theme", {"theme": "sepia"}) ==
          {"thrown": 'invalid args for shell command set_theme: theme must be "light", "dark" or null'},
          "bad shell arguments answer a text error")
    for theme in ("dark", None, "light"):
        check(shell(driver, "set_theme", {"theme": theme}) == {"value": None}, "set_theme %r" % theme)
    check(shell(driver, "automation_dialog_answers", {"answers": ["/tmp/e2e.tarnwick", None]}) == {"value": None},
          "preset dialog answers under automation")
    saved_path = shell(driver, "dialog_save", {"title": "导出备份", "defaultPath": "tarnwick-backup.tarnwick",
                                               "filters": [{"name": "Tarnwick", "extensions": ["tarnwick"]}]})
    check(saved_path == {"value": "/tmp/e2e.tarnwick"}, "the save dialog answers the preset path")
    check(shell(driver, "dialog_open", {"directory": True}) == {"value": None}, "the open dialog answers null")

    # A real dialog: shown while the call waits, one at a time, and closing it answers null.
    driver.run_async("window.__dialog = null; window.tarnwick.shell('dialog_open', {title: 'e2e-open'})"
                     ".then((value) => { window.__dialog = {value}; }, (thrown) => { window.__dialog = {thrown}; });")
    wait_for(lambda: subprocess.run(["xwininfo", "-name", "e2e-open"], env=env, capture_output=True,
                                    timeout=10).returncode == 0, 15, "the open dialog's window")
    check(shell(driver, "dialog_save") == {"thrown": "a file dialog is already open"},
          "a second dialog while one is open is refused")
    send_close_request(env, "e2e-open")
    closed = wait_for(lambda: driver.run_async("return window.__dialog;").get("value"), 15, "the dialog's answer")
    check(closed == {"value": None}, "closing the dialog answers null: %r" % closed)

    # The close guard: a held close is refused and announced; the window stays.
    driver.run_async("window.__closes = 0; await window.tarnwick.listen('close-requested', "
                     "() => { window.__closes += 1; });")
    check(shell(driver, "close_guard", {"hold": True}) == {"value": None}, "close_guard holds")
    send_close_request(env, "Tarnwick")
    wait_for(lambda: driver.run_async("return window.__closes;").get("value"), 10, "close-requested")
    check(driver.url().startswith(INDEX), "the held window stays open after its close request")
    check(shell(driver, "close_guard", {"hold": False}) == {"value": None}, "close_guard lets go")

    # No policy violation so far; an inline script the policy does not list is refused and reported.
    check(refusals(root) == [], "the page loaded without a policy violation: %r" % refusals(root)[:3])
    blocked = driver.run_async(
        "const seen = new Promise((done) => document.addEventListener('securitypolicyviolation',"
        "(e) => done(e.effectiveDirective), {once: true}));"
        "window.__ran = false; const s = document.createElement('script'); s.textContent = 'window.__ran = true;';"
        "document.head.appendChild(s); return [await seen, window.__ran];")
    check(blocked.get("value", [""])[1] is False and blocked["value"][0].startswith("script-src"),
          "an unlisted inline script is refused: %r" % blocked)
    wait_for(lambda: refusals(root), 5, "the refusal on the program's console")


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
