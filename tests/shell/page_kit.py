"""The pages of the real tarnwick program as the window runs and the benches use them, and the journals they fill
through tw-invoke before the program starts: what more than one run or bench needs, beside window_kit's driver.

- A run against the cloud fake (main_with_fake, point_at), and one of two programs on one display against it
  (Device, main_two_devices); the cloud section of the settings page and its
  dialogs (SECTION, DIALOG, click_button, section_text, dialog_title); journal A of the cloud runs, a second
  device driven through tw-invoke (InvokedJournal), and b_call for a checked command of the program, device B.
- The present page: open_present and the save status of today's journal page; go, go_present, journal_text and
  write_today for the runs that move between pages and write today's page.
- Journals filled through tw-invoke: past entries (fill_past), 25 years of Chinese and English entries
  (fill_timeline), and run_calls for any checked batch.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import run_kit  # noqa: E402
import window_kit  # noqa: E402
from window_kit import Failure, WebDriver, check, free_port, fresh_env, invoke, js, start_xvfb, wait_for  # noqa: E402

APP = "tw-app://localhost/index.html#"
PRESENT = APP + "/present"
DAY = 86400000


# ---- the cloud fake and the cloud section ----


def point_at(fake):
    """Points the programs this run starts at the cloud fake: its address, its key and its CA, which the program
    trusts only under --automation."""
    os.environ["TARNWICK_SUPABASE_URL"] = fake.info["url"]
    os.environ["TARNWICK_SUPABASE_ANON_KEY"] = fake.info["anonKey"]
    os.environ["TARNWICK_TEST_CA_FILE"] = fake.info["caFile"]


def main_with_fake(scenario, doc, user):
    """window_kit.main for a run against the cloud fake of the build folder (the run's second argument), which
    starts with the account `user` ("e-mail username password"); the run's scenario is
    scenario(driver, binary, env, root, out_dir, fake, account id)."""
    fake = account = None
    if len(sys.argv) == 3:
        fake = run_kit.Fake(os.path.join(os.path.abspath(sys.argv[2]), "tests", "tw-cloud-fake"))
        account = fake.ask("add-user " + user)["userId"]
        point_at(fake)
    try:
        return window_kit.main(lambda *a: scenario(*a, fake, account), doc)
    finally:
        if fake:
            fake.stop()


class Device:
    """One program on its own HOME, XDG folders and WebDriver, sharing the display with the run's other device."""

    def __init__(self, name, root, display):
        self.name = name
        self.env = fresh_env(os.path.join(root, name))
        self.env["DISPLAY"] = display
        port = free_port()
        with open(os.path.join(root, name, "driver.log"), "wb") as log:
            self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=self.env, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        self.driver = WebDriver(port)
        wait_for(self.driver.ready, 20, "WebKitWebDriver of device " + name)

    def stop(self):
        self.driver.stop()
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
            self.process.wait(timeout=10)
        except (ProcessLookupError, PermissionError):
            pass
        except subprocess.TimeoutExpired:
            self.process.kill()


def main_two_devices(scenario, doc, prefix, user):
    """The main of a run of two programs under one Xvfb against the cloud fake of the build folder (the run's
    second argument), which starts with the account `user` ("e-mail username password"); the run's scenario is
    scenario(binary, out_dir, root, display, fake)."""
    if len(sys.argv) != 3:
        print(doc)
        return 2
    binary = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2])
    if window_kit.tools_missing():
        return 1
    root = tempfile.mkdtemp(prefix=prefix)
    fake = run_kit.Fake(os.path.join(out_dir, "tests", "tw-cloud-fake"))
    xvfb = None
    try:
        fake.ask("add-user " + user)
        point_at(fake)
        xvfb, display = start_xvfb(dict(os.environ))
        scenario(binary, out_dir, root, display, fake)
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        fake.stop()
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def click_button(driver, text, scope="document"):
    """Clicks the enabled button whose text is `text` once it shows."""
    script = ("const root = %s; if (!root) return false;"
              "const b = [...root.querySelectorAll('button')].find((x) => x.textContent.trim() === args[0]"
              " && !x.disabled); if (!b) return false; b.click(); return true;") % scope
    wait_for(lambda: js(driver, script, text), 30, "the button " + text)


SECTION = "document.querySelector('section[aria-label=\"云同步\"]')"
DIALOG = "document.querySelector('[role=dialog]')"


def section_text(driver):
    return js(driver, "return %s?.textContent ?? '';" % SECTION) or ""


def dialog_title(driver):
    return js(driver, "return %s?.querySelector('h2')?.textContent ?? null;" % DIALOG)


class InvokedJournal(run_kit.Device):
    """Journal A: tw-invoke on a data folder and a home of its own, trusting the fake's CA; every command of it
    is checked."""

    def __init__(self, tool, ca):
        self.work = tempfile.mkdtemp(prefix="tw-e2e-a-")
        super().__init__(tool, os.path.join(self.work, "journal"), os.path.join(self.work, "home"), ca=ca,
                         timeout=120)

    def call(self, name, args):
        answer = self.run([(name, args)])[0]
        check(answer.get("ok"), "A: %s answered %r" % (name, answer))
        return answer["value"]


def b_call(driver, name, args=None):
    answer = invoke(driver, name, args)
    check("value" in answer, "B: %s answered %r" % (name, answer))
    return answer["value"]


# ---- the present page ----


JOURNAL_EDITOR = "[aria-label='今日日记正文']"


def go(driver, url, ready_script, what, failure_shot=None):
    """Sends the window to `url` and waits until `ready_script` answers true. Navigating to the address the page is
    on would load it again: only a page elsewhere is sent there, and a page still loading under a busy machine is
    left to finish. If it never gets there, the page's state is printed and its screenshot written to
    `failure_shot` when one is given."""
    target = url[url.index("#"):]

    def arrived():
        if js(driver, "return location.hash;") != target:
            driver.request("POST", driver.s("/url"), {"url": url})
            return False
        return js(driver, ready_script)
    try:
        wait_for(arrived, 60, what, interval=0.5)
    except Failure:
        if failure_shot:
            with open(failure_shot, "wb") as shot:
                shot.write(driver.screenshot())
        print("page:", js(driver, "return location.hash + ' ' + (document.querySelector('#main-content')?.outerHTML"
                                  " ?? 'none').slice(0, 2000);"))
        print("errors:", js(driver, "return window.__twErrors ?? null;"))
        raise


def go_present(driver, failure_shot=None):
    """The present page, once today's journal card can be written in and the cards have loaded."""
    go(driver, PRESENT, "return !!document.querySelector(\"%s[contenteditable=true]\")"
                        " && !document.querySelector('.tw-present-card .tw-skeleton__bar');" % JOURNAL_EDITOR,
       "the present page with today's journal card", failure_shot)


def journal_text(driver):
    return js(driver, "return document.querySelector(\"%s\")?.textContent ?? '';" % JOURNAL_EDITOR) or ""


def write_today(driver, words, failure_shot=None):
    """Types `words` at the end of today's page, as a person who clicked after the last word would, and waits
    until the page says it is saved."""
    go_present(driver, failure_shot)
    js(driver, "const editor = document.querySelector(\"%s\"); editor.focus();"
               "const range = document.createRange(); range.selectNodeContents(editor); range.collapse(false);"
               "const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);"
               % JOURNAL_EDITOR)
    target = window_kit.element(driver, JOURNAL_EDITOR)
    driver.request("POST", driver.s("/element/%s/value" % target), {"text": words})
    wait_for(lambda: js(driver, "return document.querySelector('.tw-present-journal .tw-present-status')"
                                "?.textContent ?? null;") == "已保存" and words in journal_text(driver),
             30, "today's page to be saved")


def open_present(driver):
    driver.request("POST", driver.s("/url"), {"url": PRESENT})
    wait_for(lambda: js(driver, "return !!document.querySelector('[aria-label=\"今日日记正文\"][contenteditable=true]');"),
             60, "the journal card to be editable")
    wait_for(lambda: js(driver, "return document.querySelector('#present-moments-title') !== null"
                                " && !document.querySelector('.tw-present-card .tw-skeleton__bar');"),
             30, "the cards to load")


def journal_status(driver):
    return js(driver, "return document.querySelector('.tw-present-journal .tw-present-status')?.textContent ?? null;")


# ---- journals filled through tw-invoke ----


def run_calls(tw_invoke, data_dir, calls):
    lines = "\n".join(json.dumps(c, ensure_ascii=False) for c in calls) + "\n"
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input=lines, capture_output=True, text=True,
                          check=False)
    check(done.returncode == 0, "tw-invoke ran: %s" % done.stderr[-400:])
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    check(len(answers) == len(calls) and all(a.get("ok") for a in answers), "every call succeeded: %r" %
          [a for a in answers if not a.get("ok")][:2])
    return [a["value"] for a in answers]


def create_all(tw_invoke, data_dir, lines):
    """Runs the command lines in one tw-invoke and checks that every entry was created."""
    began = time.monotonic()
    done = subprocess.run([tw_invoke, "--data-dir", data_dir], input="\n".join(lines) + "\n", capture_output=True,
                          text=True, check=False)
    check(done.returncode == 0, "tw-invoke ran: %s" % done.stderr[-400:])
    failed = [line for line in done.stdout.splitlines() if not line.startswith('{"ok":true')]
    check(not failed and len(done.stdout.splitlines()) == len(lines), "every entry was created: %r" % failed[:3])
    print("filled %d entries in %.1f s" % (len(lines), time.monotonic() - began))


PAST_KINDS = ("experience", "memory", "decision", "reflection")
PAST_TAG = "旅行"


def fill_past(tw_invoke, data_dir, count):
    """Past entries, newest first one day apart, created through the commands; every 7th tagged PAST_TAG."""
    start = int(time.time() * 1000) // DAY * DAY - DAY
    lines = []
    for i in range(count):
        tags = [PAST_TAG] if i % 7 == 0 else ["日常"]
        entry = {"kind": PAST_KINDS[i % 4], "title": "过去 %06d" % i, "body": "第 %d 条记录的正文" % i,
                 "bodyFormat": "plain", "occurredAt": start - i * DAY // 4, "occurredPrecision": "day", "tags": tags}
        lines.append(json.dumps({"cmd": "create_entry", "args": {"input": entry}}, ensure_ascii=False))
    create_all(tw_invoke, data_dir, lines)


YEARS_BACK = 25
CHINESE = ["今天和朋友去海边散步，风很大。", "在城市的另一头找到一家安静的书店。", "家人一起吃了晚饭，聊起小时候的事。",
           "下了一整天的雨，在家读完了一本书。", "第一次一个人去远方旅行。"]
ENGLISH = ["A quiet morning with coffee and the garden.", "Walked along the river after work.",
           "Music from the open window across the street.", "Planned a long trip with the family."]
TIMELINE_KINDS = [("experience", "past"), ("memory", "past"), ("reflection", "past"), ("thought", "present"),
         ("moment", "present")]


def timeline_lines(count, now_ms):
    """Entries from 25 years ago until yesterday, newest last, plus a few dreams ahead; every 40th mentions the
    lighthouse ("灯塔" or "lighthouse") in its body."""
    span = YEARS_BACK * 365 * DAY
    lines = []
    for i in range(count):
        kind, _ = TIMELINE_KINDS[i % len(TIMELINE_KINDS)]
        at = now_ms - DAY - span + (span * i) // count
        zh = CHINESE[i % len(CHINESE)]
        en = ENGLISH[i % len(ENGLISH)]
        body = "%s %s" % (zh, en)
        if i % 40 == 0:
            body += " 远处的灯塔亮了。" if (i // 40) % 2 == 0 else " The old lighthouse was lit again."
        entry = {"kind": kind, "title": "第 %d 条 · Entry %d" % (i, i) if kind != "thought" else "", "body": body,
                 "bodyFormat": "plain", "occurredAt": at, "occurredPrecision": "day" if kind != "thought" else "minute"}
        lines.append(json.dumps({"cmd": "create_entry", "args": {"input": entry}}, ensure_ascii=False))
    for j in range(6):
        dream = {"kind": "dream", "title": "梦想 %d · A dream" % j, "body": "去看极光 see the northern lights",
                 "occurredAt": now_ms + (j + 1) * 60 * DAY, "occurredPrecision": "day"}
        lines.append(json.dumps({"cmd": "create_entry", "args": {"input": dream}}, ensure_ascii=False))
    return lines


def fill_timeline(tw_invoke, data_dir, count):
    create_all(tw_invoke, data_dir, timeline_lines(count, int(time.time() * 1000)))
