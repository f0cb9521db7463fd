#!/usr/bin/env python3
"""Drives the settings page of the real tarnwick program under Xvfb through WebKitWebDriver: backup, restore and
the move of the data location, on a journal made through tw-invoke.

Usage: e2e_settings.py <path to tarnwick> <build folder>

The file dialogs answer through the preset answers the shell offers only under --automation. The page exports
the journal to a chosen path, the journal changes, the page restores the archive and shows the journal as it was.
While the restore runs (the page held in an alert, after the close guard was taken), the window is asked to close
the way a window manager asks (WM_DELETE_WINDOW): the program refuses and tells the page ("close-requested").
Once the restore is over the same request closes the program. Then the data location moves to a new folder: the
program restarts itself on it (same process, new window); the folder's ".tw-active" marker and the registry
value "DataDirectory" name it, and a new session finds the journal there. Screenshot: <build>/settings-desktop.png.
"""

import hashlib
import json
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
import window_kit  # noqa: E402
from window_kit import Failure, alive, ask_to_close, check, invoke, js, main_window, wait_for, window_pid  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
PAST = "tw-app://localhost/index.html#/past"
KEPT = ["外婆的院子", "第一次独自旅行"]
LATER = "导出之后才写下的一条"


def png(width, height):
    return run_kit.png(width, height, b"\x30\x80\xc0")


def run_commands(tw_invoke, data_dir, commands):
    lines = [json.dumps({"cmd": name, "args": args}, ensure_ascii=False) for name, args in commands]
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input="\n".join(lines) + "\n", capture_output=True,
                          text=True, check=False)
    check(done.returncode == 0, "tw-invoke ran: %s" % done.stderr[-400:])
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    check(len(answers) == len(commands) and all(a.get("ok") for a in answers),
          "every command of the journal succeeded: %r" % done.stdout[-400:])
    return [a.get("value") for a in answers]


def instance_query(env, data_dir):
    """The answer of the program serving `data_dir` to "query" on its activation socket, or None."""
    class_name = "Tarnwick." + hashlib.sha256(os.path.realpath(data_dir).encode("utf-16-le")).hexdigest()[:32]
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as peer:
            peer.settimeout(10)
            peer.connect(os.path.join(env["XDG_RUNTIME_DIR"], class_name + ".sock"))
            peer.sendall(b"query\n")
            return peer.makefile().readline().strip()
    except OSError:
        return None


def read_registry_text(config_home, key_path, name):
    path = os.path.join(config_home, "tarnwick-registry", "HKEY_CURRENT_USER", *key_path.split("\\"), name + ".value")
    try:
        with open(path, "rb") as value:
            data = value.read()
    except OSError:
        return None
    if int.from_bytes(data[:4], "little") != 1:  # REG_SZ
        return None
    return data[4:].decode("utf-16-le").rstrip("\0")


# ---- the page ----

FIND_BUTTON = ("const scope = args[1] ? [...document.querySelectorAll('[role=dialog]')]"
               "  .find((d) => d.textContent.includes(args[1])) : document;"
               "const b = scope && [...scope.querySelectorAll('button')].find((x) => x.textContent.trim() === args[0]);")


def click(driver, name, within=None):
    """Clicks the enabled button named `name` (inside the dialog whose text holds `within`) after this call
    returns, so a dialog or an alert it opens never holds the WebDriver command; an alert opened that soon may
    take the command's answer, so the button is looked for first."""
    found = js(driver, FIND_BUTTON + "return !!b && !b.disabled;", name, within)
    if found:
        driver.run_async(FIND_BUTTON + "setTimeout(() => b.click(), 0); return true;", name, within)
    return found


def page_text(driver, css="body"):
    return js(driver, "return document.querySelector(args[0])?.textContent ?? '';", css)


def dialog_text(driver, holding):
    return js(driver, "return [...document.querySelectorAll('[role=dialog]')].map((d) => d.textContent)"
                      ".find((t) => t.includes(args[0])) ?? null;", holding)


def open_page(driver, url, ready_css):
    # Once the shell shows its first route (the start sends "#/" on to "#/present"), the address is changed as a
    # link would change it; an address sent before could be replaced by that first redirect.
    wait_for(lambda: js(driver, "return document.querySelector('main h1, h1') !== null;"), 60, "the first route")
    js(driver, "location.hash = args[0];", url.split("#", 1)[1])
    wait_for(lambda: js(driver, "return document.querySelector(args[0]) !== null;", ready_css), 60, ready_css)


def open_settings(driver):
    open_page(driver, SETTINGS, "section[aria-label='数据与备份']")
    wait_for(lambda: "app.tarnwick.desktop" in page_text(driver, "section[aria-label='数据与备份']")
             or "/" in page_text(driver, "section[aria-label='数据与备份'] .tw-settings__path"), 30, "the data location")


def entry_titles(driver):
    """The titles of the entries other than journal pages (the present page opens today's page on its own)."""
    listed = invoke(driver, "list_entries", {"query": {}})
    if "value" not in listed:
        raise Failure("list_entries failed: %r" % listed)
    return sorted(item["title"] for item in listed["value"]["items"] if item["kind"] != "journal")


def entry_count(driver):
    listed = invoke(driver, "list_entries", {"query": {}})
    return len(listed["value"]["items"])


def start(driver, binary, what):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page " + what)
    wait_for(lambda: js(driver, "return typeof window.tarnwick === 'object';"), 30, "the bridge " + what)


def scenario(driver, binary, env, root, out_dir):
    try:
        run(driver, binary, env, root, out_dir)
    except Failure:
        # What the page showed, for the log and as settings-e2e-failure.png
        try:
            print("page at failure:", driver.url(), (page_text(driver) or "")[:600])
            with open(os.path.join(out_dir, "settings-e2e-failure.png"), "wb") as out:
                out.write(driver.screenshot())
        except (OSError, Failure, TypeError, KeyError):
            pass
        raise


def run(driver, binary, env, root, out_dir):
    tw_invoke = os.path.join(out_dir, "tests", "tw-invoke")
    check(os.access(tw_invoke, os.X_OK), "tw-invoke is built beside the program")
    data_dir = os.path.join(env["XDG_DATA_HOME"], "app.tarnwick.desktop")
    photo = os.path.join(root, "garden.png")
    with open(photo, "wb") as out:
        out.write(png(3, 2))
    made = run_commands(tw_invoke, data_dir, [
        ("set_setting", {"key": "onboardingDone", "value": True}),
        ("create_entry", {"input": {"kind": "memory", "title": KEPT[0], "body": "葡萄架下的夏天", "bodyFormat": "plain",
                                    "tags": ["家人"]}}),
        ("create_entry", {"input": {"kind": "memory", "title": KEPT[1], "body": "", "bodyFormat": "plain"}}),
    ])
    run_commands(tw_invoke, data_dir, [
        ("add_attachment", {"input": {"entryId": made[1]["id"], "source": {"type": "path", "path": photo}}})])
    backup = os.path.join(root, "backups", "journal.tarnwick")
    os.makedirs(os.path.dirname(backup))

    # ---- export, to the path the save dialog answers ----
    start(driver, binary, "at the first start")
    open_settings(driver)
    shell = "return await window.tarnwick.shell('automation_dialog_answers', {answers: args[0]});"
    check(driver.run_async(shell, [backup]) == {"value": None}, "the save dialog's answer is preset")
    exported = entry_count(driver)
    check(click(driver, "导出备份"), "导出备份 is clicked")
    wait_for(lambda: "备份导出成功" in page_text(driver), 60, "the export's banner")
    text = page_text(driver, "section[aria-label='数据与备份']")
    check(("已导出 %d 条记录（含回收站）与 1 个附件。" % exported) in text and ("保存位置：" + backup) in text,
          "the banner names the counts and the chosen path: %r" % text[-200:])
    with open(backup, "rb") as archive:
        check(archive.read(4) == b"PK\x03\x04", "the archive is on disk at the chosen path")

    # The journal changes after the export; the restore takes it back.
    later = invoke(driver, "create_entry", {"input": {"kind": "thought", "title": LATER, "body": "",
                                                      "bodyFormat": "plain"}})
    check("value" in later, "an entry is written after the export")
    check(entry_titles(driver) == sorted(KEPT + [LATER]), "the journal holds three entries before the restore")

    # ---- restore, from the path the open dialog answers ----
    check(driver.run_async(shell, [backup]) == {"value": None}, "the open dialog's answer is preset")
    check(click(driver, "从备份恢复"), "从备份恢复 is clicked")
    summary = wait_for(lambda: dialog_text(driver, "确认从备份恢复"), 60, "the restore's confirmation")
    check(("备份路径" + backup) in summary and ("条目数量%d 条" % exported) in summary and "附件数量1 个" in summary,
          "the confirmation summarises the archive: %r" % summary[:300])

    # While the restore runs, the page stops in an alert: the close guard is taken by then (the page asks for it
    # before the sheet shows the restore running, and the program answers messages in order).
    window = main_window(env)
    check(window is not None, "the main window is found by its title")
    program = window_pid(env, window)
    check(program is not None and alive(program), "the window names the program's process")
    armed = driver.run_async(
        "window.__closeRequests = [];"
        "await window.tarnwick.listen('close-requested', (event) => window.__closeRequests.push(event));"
        "const observer = new MutationObserver(() => {"
        "  if (![...document.querySelectorAll('[role=dialog]')].some((d) => d.textContent.includes('正在恢复备份'))) return;"
        "  observer.disconnect(); alert('restore running');"
        "});"
        "observer.observe(document.body, {subtree: true, childList: true, characterData: true});"
        "return true;")
    check(armed == {"value": True}, "the page will stop while the restore runs")
    check(click(driver, "确认替换并恢复", "确认从备份恢复"), "确认替换并恢复 is clicked")

    def alert_text():
        try:
            return driver.request("GET", driver.s("/alert/text"), timeout=10)
        except Failure:
            return None

    check(wait_for(alert_text, 60, "the page to stop in the restore") == "restore running",
          "the restore runs (the page is held in an alert)")
    ask_to_close(env["DISPLAY"], window)
    # Two round trips through the program's main loop: the close request, which reached its X connection before
    # them, has been handled by then.
    for _ in range(2):
        check(alert_text() == "restore running", "the page is still held")
    check(main_window(env) == window and alive(program), "closing the window while the restore runs is refused")
    driver.request("POST", driver.s("/alert/accept"), {})
    wait_for(lambda: "备份恢复成功，已重新载入数据" in page_text(driver), 60, "the restore's banner")
    seen = js(driver, "return window.__closeRequests;")
    check(len(seen) == 1 and seen[0]["event"] == "close-requested" and seen[0]["payload"] is None,
          "the refused close reached the page as close-requested: %r" % seen)
    text = page_text(driver, "section[aria-label='数据与备份']")
    check(re.search(r"已恢复 %d 条记录与 1 个附件（当前日记库 Schema v\d+）。" % exported, text) is not None
          and re.search(r"恢复前的安全副本：\S*before-restore-\S+\.tarnwick", text) is not None,
          "the banner names the restored counts and the safety backup: %r" % text[-300:])
    check(entry_titles(driver) == sorted(KEPT), "the journal is the exported one again")
    open_page(driver, PAST, "article[data-entry-id]")
    wait_for(lambda: all(t in page_text(driver, "main") for t in KEPT), 30, "the restored entries on the past page")
    check(LATER not in page_text(driver, "main"), "the past page shows the journal as it was exported")
    wait_for(lambda: js(driver, "const r = document.querySelector('.tw-shell__route');"
                                "return !!r && getComputedStyle(r).opacity === '1' && document.querySelector('h1')?.textContent === '过去';"),
             30, "the past page to settle")
    js(driver, "await document.fonts.ready;"
               "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));")
    shot = driver.screenshot()
    with open(os.path.join(out_dir, "settings-desktop.png"), "wb") as out:
        out.write(shot)

    # The guard ended with the restore: the same request now closes the program.
    ask_to_close(env["DISPLAY"], window)
    wait_for(lambda: not alive(program), 30, "the program to close once the restore is over")
    check(True, "after the restore, closing the window closes the program")
    driver.stop()

    # ---- the data location moves to a new folder; the program restarts itself there ----
    # The folder dialog answers a folder that exists; an empty one may take the journal.
    moved_to = os.path.join(root, "elsewhere", "journal")
    os.makedirs(moved_to)
    start(driver, binary, "for the move")
    check(entry_titles(driver) == sorted(KEPT), "the restored journal is kept across a start")
    open_settings(driver)
    window = main_window(env)
    program = window_pid(env, window)
    check(driver.run_async(shell, [moved_to]) == {"value": None}, "the folder dialog's answer is preset")
    check(click(driver, "更改位置…"), "更改位置… is clicked")
    confirm = wait_for(lambda: dialog_text(driver, "确认更改数据位置"), 30, "the move's confirmation")
    check(moved_to in confirm, "the confirmation names the chosen folder")
    check(click(driver, "确认移动", "确认更改数据位置"), "确认移动 is clicked")

    def marker():
        try:
            with open(os.path.join(moved_to, ".tw-active")) as read:
                return read.read()
        except OSError:
            return None

    generation = wait_for(marker, 60, "the new folder's marker")
    check(re.fullmatch(r"\.tw-data-[0-9a-f-]{36}", generation) is not None
          and os.path.isdir(os.path.join(moved_to, generation)),
          "the new folder's .tw-active names its generation: %r" % generation)
    stored = wait_for(lambda: read_registry_text(env["XDG_CONFIG_HOME"], "Software\\Tarnwick", "DataDirectory"),
                      30, "the registry value DataDirectory")
    check(os.path.realpath(stored) == os.path.realpath(moved_to), "the registry store names the new folder: %r" % stored)
    # The restarted program serves the activation socket of the new folder once its window exists (a window id
    # alone tells nothing: the X server may give the new connection the ids the old one had).
    answer = wait_for(lambda: (lambda a: a if a and a.startswith("window ") else None)(instance_query(env, moved_to)),
                      60, "the restarted program's window on the new folder")
    check(True, "the activation socket of the new folder answers: %r" % answer)
    restarted = main_window(env)
    check(window_pid(env, restarted) == program and alive(program),
          "the program restarted itself: the same process shows the window on the new folder")
    held = subprocess.run([tw_invoke, "--data-dir", moved_to], input="", capture_output=True, check=False)
    check(held.returncode != 0, "the restarted program holds the journal in the new folder")
    # The WebDriver session ended with the process image it drove; the restarted program is closed as a person
    # closes it, and a new session starts on the same installation.
    ask_to_close(env["DISPLAY"], restarted)
    wait_for(lambda: not alive(program), 30, "the restarted program to close")
    driver.stop()
    start(driver, binary, "after the move")
    info = invoke(driver, "get_app_info")["value"]
    check(info["dataDir"] == os.path.realpath(moved_to), "the new start opens the new folder: %r" % info["dataDir"])
    check(entry_titles(driver) == sorted(KEPT), "the journal moved with it")
    open_settings(driver)
    check(os.path.realpath(moved_to) in page_text(driver, "section[aria-label='数据与备份']"),
          "the settings page shows the new location")
    with open(os.path.join(data_dir, ".tw-active")) as old_marker:
        old_generation = old_marker.read()
    check(os.path.isdir(os.path.join(data_dir, old_generation)), "the old location keeps its journal")


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
