#!/usr/bin/env python3
"""Drives the real tarnwick program under Xvfb through WebKitWebDriver, as a person's page would use it.

Usage: e2e_shell.py <path to tarnwick> <folder for the screenshot>

The program runs on a fresh HOME and fresh XDG folders, so its data directory, registry store and web-view data
are the test's own. Checks: the bridge answers get_app_info and the bridge's rejection texts; byte buffers reach
a command's byte field as one buffer and any other place as arrays; an event from the appearance watcher reaches a listener after the registry store value
changes; a second start on the same data directory exits with code 0; other origins and new windows are refused;
a sandboxed frame inside the page reaches neither the bridge nor the attachments; bytes past 50 MiB stay in the page.
Xvfb and WebKitWebDriver are part of the set-up: without them the test fails.
"""

import base64
import hashlib
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import window_kit  # noqa: E402
from run_kit import png  # noqa: E402
from window_kit import Failure, check, element, invoke, wait_for  # noqa: E402


def write_registry_dword(config_home, key_path, name, number):
    folder = os.path.join(config_home, "tarnwick-registry", "HKEY_CURRENT_USER", *key_path.split("\\"))
    os.makedirs(folder, mode=0o700, exist_ok=True)
    target = os.path.join(folder, name + ".value")
    temporary = target + ".tmp"
    with open(temporary, "wb") as out:
        out.write(struct.pack("<II", 4, number))  # REG_DWORD, then the 32-bit value
    os.chmod(temporary, 0o600)
    os.replace(temporary, target)


def scenario(driver, binary, env, root, out_dir):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    check(driver.url().split("#")[0] == "tw-app://localhost/index.html",
          "the main window shows tw-app://localhost/index.html")
    wait_for(lambda: driver.run_async("return typeof window.tarnwick === 'object';").get("value"), 30,
             "the bridge in the page")

    # get_app_info through the bridge.
    info = invoke(driver, "get_app_info")
    check("value" in info, "get_app_info resolves: %r" % info)
    info = info["value"]
    data_dir = os.path.realpath(os.path.join(env["XDG_DATA_HOME"], "app.tarnwick.desktop"))
    keys = driver.run_async("return Object.keys(await window.tarnwick.invoke('get_app_info'));")["value"]
    check(keys == ["appVersion", "contractVersion", "schemaVersion", "dataDir", "runtime", "persistent",
                   "osVersion", "deviceId"], "AppInfo members in order: %r" % keys)
    # The cloud state made this installation's device id at start (settings.json in the local cloud folder).
    check(re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", info["deviceId"])
          is not None, "AppInfo deviceId is a canonical version 7 UUID: %r" % info["deviceId"])
    check(info["appVersion"] == "0.2.0" and info["contractVersion"] == "1.6.0" and info["schemaVersion"] == 18,
          "AppInfo versions")
    check(info["runtime"] == "webkitgtk" and info["persistent"] is True, "AppInfo runtime word and persistence")
    check(info["dataDir"] == data_dir, "AppInfo dataDir is the fresh data directory")
    check(" (kernel " in info["osVersion"] and not info["osVersion"].startswith("Windows"),
          "AppInfo osVersion names the Linux system: %r" % info["osVersion"])

    # The window's class names the data directory (SHA-256 over the path's UTF-16 code units).
    class_name = "Tarnwick." + hashlib.sha256(data_dir.encode("utf-16-le")).hexdigest()[:32]
    if shutil.which("xprop"):
        wm_class = subprocess.run(["xprop", "-name", "Tarnwick", "WM_CLASS"], env=env, capture_output=True,
                                  text=True, timeout=10).stdout
        check(('"%s"' % class_name) in wm_class, "the main window's WM class is %s" % class_name)
        icon = subprocess.run(["xprop", "-name", "Tarnwick", "_NET_WM_ICON"], env=env, capture_output=True,
                              text=True, timeout=10).stdout
        sizes = re.findall(r"Icon \((\d+) x \d+\)", icon)
        check(sorted(int(size) for size in sizes) == [48, 128],
              "the main window carries the program's icon in 48 and 128 pixels: %r" % sizes)

    # The bridge's rejection texts reach the page.
    check(invoke(driver, "x") == {"thrown": "Command x not found"}, "an unknown command is rejected")
    check(invoke(driver, "get_entry") == {"thrown": "invalid args `id` for command `get_entry`: command get_entry "
                                                    "missing required key id"}, "a missing argument is rejected")
    raw = driver.run_async("return await window.tarnwick.invoke('get_entry', new Uint8Array([1, 2, 3]));")
    check(raw == {"thrown": "invalid args `id` for command `get_entry`: command get_entry expected a value for key "
                            "id but the IPC call used a bytes payload"}, "a whole byte buffer is a bytes payload")
    nested = driver.run_async("return await window.tarnwick.invoke('get_entry', {id: new Uint8Array([7, 255])});")
    check(nested == {"thrown": "invalid args `id` for command `get_entry`: invalid type: sequence, expected a string"},
          "a nested byte buffer arrives as an array: %r" % nested)

    # A journal command reaches the dispatcher and its answer comes back.
    created = invoke(driver, "create_entry", {"input": {"kind": "thought", "title": "e2e", "body": "",
                                                        "bodyFormat": "plain", "clientRequestId": "e2e-request-1"}})
    entry = created.get("value") or {}
    check(entry.get("kind") == "thought" and entry.get("title") == "e2e" and entry.get("revision") == 1,
          "create_entry through the bridge answers the new entry: %r" % created)
    fetched = invoke(driver, "get_entry", {"id": entry["id"]})
    check(fetched.get("value", {}).get("id") == entry["id"], "get_entry finds it again: %r" % fetched)

    # Bytes travel as one buffer: a small PNG (2 x 3) inside a larger buffer, sent as a view of part of it.
    added = driver.run_async(
        "const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52,"
        "             0, 0, 0, 2, 0, 0, 0, 3, 8, 2, 0, 0, 0];"
        "const whole = new Uint8Array(64); whole.set(png, 10);"
        "return await window.tarnwick.invoke('add_attachment', {input: {entryId: args[0],"
        "  source: {type: 'bytes', bytes: whole.subarray(10, 10 + png.length), fileName: 'dot.png'}}});",
        entry["id"])
    attachment = added.get("value") or {}
    check(attachment.get("width") == 2 and attachment.get("height") == 3 and attachment.get("sizeBytes") == 29
          and attachment.get("mime") == "image/png", "add_attachment with a Uint8Array view: %r" % added)

    # An event reaches a listener: the appearance watcher announces a registry change.
    before = invoke(driver, "get_appearance")["value"]
    check(before["systemTheme"] == "light" and before["material"] == "none", "appearance starts light: %r" % before)
    driver.run_async("window.__seen = []; await window.tarnwick.listen('appearance-changed', "
                     "(event) => window.__seen.push(event));")
    write_registry_dword(env["XDG_CONFIG_HOME"], "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                         "AppsUseLightTheme", 0)
    seen = wait_for(lambda: driver.run_async("return window.__seen;").get("value"), 15, "appearance-changed")
    check(seen[0]["event"] == "appearance-changed" and seen[0]["payload"]["systemTheme"] == "dark",
          "appearance-changed reaches the listener with the dark theme")
    check(invoke(driver, "get_appearance")["value"]["systemTheme"] == "dark", "get_appearance reads the new theme")

    # A second start on the same data directory brings the window forward and exits with code 0.
    started = time.monotonic()
    second = subprocess.run([binary], env=env, timeout=20, capture_output=True)
    check(second.returncode == 0, "a second start exits with code 0 (stderr: %r)" % second.stderr[-400:])
    check(time.monotonic() - started < 10, "the second start finds the running window without the notice")

    # Other origins and new windows are refused; the bridge keeps working.
    opened = driver.run_async("return window.open('https://example.invalid/') === null;")
    check(opened == {"value": True}, "a new window is refused")
    # A refused navigation leaves no trace but the page staying put, so the test watches for a second: an allowed
    # one shows the new address at once, while its host name is still being looked up.
    driver.run_async("window.__sameDocument = true;"
                     "setTimeout(() => { location.href = 'https://example.invalid/'; }, 0);")
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        check_url = driver.url()
        if check_url.split("#")[0] != "tw-app://localhost/index.html":
            raise Failure("the page navigated to " + check_url)
        time.sleep(0.05)
    check(driver.run_async("return window.__sameDocument === true;") == {"value": True},
          "navigation to other origins is refused: the document stayed")
    check("value" in invoke(driver, "get_app_info"), "the bridge still answers after the refused navigation")

    # A 404 from the attachment scheme, answered off the main thread: the image fails to load.
    status = driver.run_async("const img = new Image(); img.src = 'tw-attachment://localhost/none';"
                              "return await new Promise((done) => { img.onload = () => done('loaded');"
                              "img.onerror = () => done('error'); });")
    check(status == {"value": "error"}, "tw-attachment answers an unknown id with an error: %r" % status)

    # Only the app's own top frame reaches the bridge and the attachments. A sandboxed frame inside the page (its
    # empty document has the origin "null") finds no message handler, cannot reach the top document's events and gets no attachment; the page
    # itself gets its image only in CORS mode, which names its origin.
    picture = driver.run_async(
        "const bytes = Uint8Array.from(atob(args[1]), (c) => c.charCodeAt(0));"
        "return await window.tarnwick.invoke('add_attachment', {input: {entryId: args[0],"
        "  source: {type: 'bytes', bytes, fileName: 'pixel.png'}}});", entry["id"], base64.b64encode(png(1, 1)).decode())
    picture_url = "tw-attachment://localhost/" + picture["value"]["id"]
    load_image = ("const img = new Image(); if (args[1]) img.crossOrigin = 'anonymous'; img.src = args[0];"
                  "return await new Promise((done) => { img.onload = () => done('loaded ' + img.naturalWidth);"
                  "img.onerror = () => done('error'); });")
    check(driver.run_async(load_image, picture_url, True) == {"value": "loaded 1"},
          "the page loads an attachment in CORS mode")
    check(driver.run_async(load_image, picture_url, False) == {"value": "error"},
          "an attachment request that names no origin is refused")
    driver.run_async("const frame = document.createElement('iframe'); frame.id = 'tw-foreign';"
                     "frame.setAttribute('sandbox', 'allow-scripts'); document.body.appendChild(frame);")
    frame = element(driver, "#tw-foreign")
    driver.request("POST", driver.s("/frame"), {"id": {"element-6066-11e4-a52e-4f735466cecf": frame}})
    try:
        check(driver.run_async("return window.origin;") == {"value": "null"}, "the foreign frame's origin is null")
        reached = driver.run_async(
            "const handlers = window.webkit && window.webkit.messageHandlers;"
            "const found = [];"
            "for (const name of ['tarnwick', 'tarnwickShell']) {"
            "  const channel = handlers && handlers[name];"
            "  if (!channel) continue;"
            "  found.push(await channel.postMessage(name === 'tarnwick' ? {text: JSON.stringify({cmd: 'list_entries',"
            "    args: {query: {}}, bytes: []}), buffers: []} : JSON.stringify({name: 'set_theme', args: {}}))"
            "    .then((reply) => name + ' answered ' + reply, (error) => name + ' refused ' + error));"
            "}"
            "try { parent.document.dispatchEvent(new CustomEvent('tarnwick-bridge-call', {detail: {id: 1,"
            "  channel: 'bridge', message: {text: '{\"cmd\":\"list_entries\"}', buffers: []}}})); found.push('event sent'); }"
            "catch (error) { }"
            "return found;")
        check(reached == {"value": []}, "a foreign frame reaches no handler and no bridge event: %r" % reached)
        check(driver.run_async(load_image, picture_url, True) == {"value": "error"}
              and driver.run_async(load_image, picture_url, False) == {"value": "error"},
              "a foreign frame gets no attachment")
    finally:
        driver.request("POST", driver.s("/frame/parent"), {})
    check("value" in invoke(driver, "get_app_info"), "the bridge still answers the page")

    # Bytes past the attachment limit are refused in the page, before they are encoded or posted.
    big = driver.run_async("const thrown = await window.tarnwick.invoke('add_attachment', {input: {entryId: args[0],"
                           "  source: {type: 'bytes', bytes: new Uint8Array(52428801), fileName: 'big.png'}}})"
                           "  .then(() => 'accepted', (error) => error);"
                           "return thrown;", entry["id"])
    check(big == {"value": "invalid bridge message: a byte buffer is larger than 50 MB"},
          "the page's bridge refuses bytes past 50 MiB: %r" % big)

    # Without a display the shell cannot be built: the start-up failure on standard error, exit code 1.
    headless = {key: value for key, value in env.items() if key != "DISPLAY"}
    failed = subprocess.run([binary], env=headless, timeout=20, capture_output=True)
    check(failed.returncode == 1 and failed.stderr.decode().startswith("Tarnwick 启动失败\ncannot open display"),
          "a start without a display fails with code 1 (stderr: %r)" % failed.stderr[-200:])

    # A data directory whose active generation is incomplete stops the start: the failure text on standard error
    # (after the caption line), exit code 1. It runs on a home of its own, so the running window is not involved.
    broken = dict(env)
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        broken[name] = os.path.join(root, "broken", sub)
        os.makedirs(broken[name], mode=0o700)
    data_dir = os.path.join(broken["XDG_DATA_HOME"], "app.tarnwick.desktop")
    generation = ".tw-data-018bcfe5-6800-7abc-8def-0123456789ab"
    os.makedirs(os.path.join(data_dir, generation))
    with open(os.path.join(data_dir, ".tw-active"), "w") as marker:
        marker.write(generation)
    # Dialogs would wait for a click: the failure box is the shell's, so the test answers it by closing the
    # program after the text has reached standard error.
    err_path = os.path.join(root, "broken", "stderr.txt")
    with open(err_path, "wb") as err_file:
        incomplete = subprocess.Popen([binary], env=broken, stdout=subprocess.DEVNULL, stderr=err_file)

    def failure_written():
        with open(err_path, "rb") as read:
            data = read.read()
            return incomplete.poll() is not None or ("无法打开数据目录".encode() in data and data.endswith(b"\n"))

    try:
        wait_for(failure_written, 60, "the failure text of the incomplete generation")
    finally:
        if incomplete.poll() is None:
            incomplete.terminate()
        incomplete.wait(timeout=10)
    with open(err_path, "rb") as read:
        err = read.read()
    text = err.decode(errors="replace")
    check(text.startswith("Tarnwick 启动失败\n无法打开数据目录 "),
          "an incomplete active generation stops the start with its failure text (stderr: %r)" % text[-300:])
    check(incomplete.returncode in (1, -signal.SIGTERM),
          "the failed start exits with code 1 once its box is closed (code %r)" % incomplete.returncode)

    shot = driver.screenshot()
    check(shot.startswith(b"\x89PNG"), "a screenshot was taken")
    with open(os.path.join(out_dir, "tarnwick-e2e.png"), "wb") as out:
        out.write(shot)


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
