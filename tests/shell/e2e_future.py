#!/usr/bin/env python3
"""Drives the future page of the real tarnwick program under Xvfb through WebKitWebDriver, as a person plans.

Usage: e2e_future.py <path to tarnwick> <build folder>

Writes a dream, a goal under it with three steps, moves one step and ticks one; writes a letter, seals it until
tomorrow and finds it sealed, also after the program was started again on the same data directory. The program
has no clock of its own to move, so a second letter is sealed through the commands to open a few seconds ahead:
the page turns it openable by itself (polled, never slept), opens it and takes a reply. Screenshots of the goal,
the sealed and the opened letter in the light and the dark theme go to <build folder>/future-*.png.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from window_kit import check, element, invoke, js, type_into, wait_for  # noqa: E402

FUTURE = "tw-app://localhost/index.html#/future"
SECRET = "Dear me, this stays sealed until tomorrow."
STEPS = ["Book the flights", "Renew the passport", "Find a place to stay"]


def press_enter(driver, css):
    target = element(driver, css)
    driver.request("POST", driver.s("/element/%s/value" % target), {"text": "\ue007"})


def click_button(driver, label):
    """Clicks the button whose accessible name or text is `label`; false when there is none."""
    return js(driver, "const b = [...document.querySelectorAll('button')].find((x) =>"
                      " (x.getAttribute('aria-label') ?? x.textContent.trim()) === args[0] && !x.disabled);"
                      "if (!b) return false; b.click(); return true;", label)


def has_text(driver, text):
    return js(driver, "return document.body.innerText.includes(args[0]);", text)


def step_titles(driver):
    return js(driver, "return [...document.querySelectorAll('.tw-future-steplist [role=checkbox]')]"
                      ".map((x) => [x.getAttribute('aria-label'), x.getAttribute('aria-checked')]);")


def screenshots(driver, out_dir, name):
    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "document.activeElement?.blur();"
                   "await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));", theme)
        shot = driver.screenshot()
        with open(os.path.join(out_dir, "future-%s-%s.png" % (name, theme)), "wb") as out:
            out.write(shot)
        check(shot.startswith(b"\x89PNG"), "the %s screenshot is in future-%s-%s.png" % (theme, name, theme))
    js(driver, "document.documentElement.removeAttribute('data-theme');")


def plan_a_goal(driver, out_dir):
    window_kit.open_route(driver, FUTURE)
    wait_for(lambda: has_text(driver, "还没有梦想"), 60, "the empty future page")
    check(click_button(driver, "写下梦想"), "the dream sheet opens")
    wait_for(lambda: js(driver, "return !!document.querySelector('[role=dialog] input');"), 15, "the dream sheet")
    type_into(driver, "[role=dialog] input", "See the northern lights")
    check(click_button(driver, "保存"), "the dream is saved")
    wait_for(lambda: js(driver, "return !!document.querySelector('[aria-label=\"梦想：See the northern lights\"]');"),
             30, "the dream's card")

    check(click_button(driver, "添加目标"), "the new goal input opens")
    wait_for(lambda: js(driver, "return !!document.querySelector('input[aria-label=\"新目标\"]');"), 15, "the goal input")
    type_into(driver, "input[aria-label='新目标']", "Travel to Tromso")
    press_enter(driver, "input[aria-label='新目标']")
    wait_for(lambda: click_button(driver, "Travel to Tromso"), 30, "the goal's row")
    wait_for(lambda: js(driver, "return location.hash.startsWith('#/future/goals/');"), 30, "the goal page")
    goal_id = js(driver, "return decodeURIComponent(location.hash.split('/').pop());")
    wait_for(lambda: has_text(driver, "还没有步骤"), 30, "the goal without steps")

    for title in STEPS:
        type_into(driver, "input[aria-label='新步骤']", title)
        press_enter(driver, "input[aria-label='新步骤']")
        wait_for(lambda: any(t == title for t, _ in step_titles(driver) or []), 30, "the step %r" % title)
    check([t for t, _ in step_titles(driver)] == STEPS, "three steps in the order they were written")

    check(click_button(driver, "下移：" + STEPS[0]), "the first step moves down")
    moved = [STEPS[1], STEPS[0], STEPS[2]]
    wait_for(lambda: [t for t, _ in step_titles(driver)] == moved, 30, "the moved order")
    check(click_button(driver, STEPS[1]), "a step is ticked")
    wait_for(lambda: dict(step_titles(driver)).get(STEPS[1]) == "true", 30, "the ticked step")
    wait_for(lambda: has_text(driver, "1 / 3"), 30, "the progress 1 / 3")

    goal = invoke(driver, "get_entry", {"id": goal_id})["value"]
    stored = sorted(goal["steps"], key=lambda s: (s["position"], s["createdAt"]))
    check([s["title"] for s in stored] == moved, "the journal holds the moved order: %r" % stored)
    check([s["title"] for s in stored if s["doneAt"]] == [STEPS[1]], "the journal holds the ticked step")
    check(goal["progress"] == {"done": 1, "total": 3}, "the goal's progress is 1 of 3: %r" % goal["progress"])
    screenshots(driver, out_dir, "goal")


def seal_until_tomorrow(driver, out_dir):
    window_kit.open_route(driver, FUTURE)
    wait_for(lambda: click_button(driver, "写一封信"), 60, "the letter button")
    wait_for(lambda: js(driver, "return !!document.querySelector('input[aria-label=\"信的标题\"]')"
                                " && !!document.querySelector('[aria-label=\"信的正文\"][contenteditable=true]');"),
             60, "the letter's draft")
    letter_id = js(driver, "return decodeURIComponent(location.hash.split('/').pop());")
    type_into(driver, "input[aria-label='信的标题']", "To me, tomorrow")
    type_into(driver, "[aria-label='信的正文']", SECRET)
    wait_for(lambda: has_text(driver, "已保存") and invoke(driver, "get_entry", {"id": letter_id})["value"]["title"]
             == "To me, tomorrow", 30, "the draft to be saved")

    check(click_button(driver, "封存"), "the seal sheet opens")
    wait_for(lambda: js(driver, "return !!document.querySelector('[role=dialog] input[type=date]');"), 15, "the seal sheet")
    tomorrow = js(driver, "const d = new Date(); d.setDate(d.getDate() + 1);"
                          "return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-"
                          "${String(d.getDate()).padStart(2, '0')}`;")
    js(driver, "const input = document.querySelector('[role=dialog] input[type=date]');"
               "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, args[0]);"
               "input.dispatchEvent(new Event('input', {bubbles: true}));", tomorrow)
    check(click_button(driver, "确认封存"), "the letter is sealed")
    wait_for(lambda: has_text(driver, "今晚 0 点后可以拆开"), 30, "the sealed card's countdown")
    stored = invoke(driver, "get_entry", {"id": letter_id})["value"]
    check(stored["status"] == "sealed" and stored["sealed"] is True and stored["body"] == "",
          "the journal keeps it sealed and answers no body")
    check(not has_text(driver, SECRET) and SECRET not in js(driver, "return document.documentElement.outerHTML;"),
          "the sealed letter's text is nowhere in the page")
    screenshots(driver, out_dir, "letter-sealed")
    return letter_id


def open_and_answer(driver, out_dir):
    now = js(driver, "return Date.now();")
    made = invoke(driver, "create_entry", {"input": {
        "kind": "letter", "title": "A few seconds ahead", "body": "Opened at last.", "status": "sealed",
        "unlockAt": now + 15000}})
    check("value" in made, "a letter sealed a few seconds ahead through the commands: %r" % made)
    letter_id = made["value"]["id"]
    window_kit.open_route(driver, FUTURE.replace("#/future", "#/future/letters/" + letter_id))
    wait_for(lambda: has_text(driver, "0 点开启。在那之前，它只属于未来。") or has_text(driver, "到开信的日子了"),
             30, "the sealed card")
    if js(driver, "return Date.now();") < now + 12000:
        check(has_text(driver, "0 点开启。在那之前，它只属于未来。") and not has_text(driver, "Opened at last."),
              "sealed, without its text, before the unlock time")
    wait_for(lambda: click_button(driver, "拆开这封信"), 60, "the letter to become openable by itself")
    wait_for(lambda: js(driver, "return document.querySelector('[aria-label=\"原信\"]')?.innerText.includes("
                                "'Opened at last.') ?? false;"), 30, "the opened letter")
    type_into(driver, "textarea[aria-label='写一段回信']", "Glad I waited.")
    check(click_button(driver, "保存回信"), "the reply is sent")
    wait_for(lambda: js(driver, "return [...document.querySelectorAll('.tw-future-reply__text')]"
                                ".some((x) => x.textContent === 'Glad I waited.');"), 30, "the reply under the letter")
    stored = invoke(driver, "get_entry", {"id": letter_id})["value"]
    check(stored["openedAt"] is not None and [c["kind"] for c in stored["children"]] == ["reflection"],
          "the journal holds the opened letter and its reply")
    screenshots(driver, out_dir, "letter-opened")


def scenario(driver, binary, env, root, out_dir):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    # A fresh journal opens with the first-start guide over an inert page; this user has seen it.
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)

    plan_a_goal(driver, out_dir)
    sealed_id = seal_until_tomorrow(driver, out_dir)

    # Quit and start again on the same data directory: the letter is still sealed.
    data_dir = invoke(driver, "get_app_info")["value"]["dataDir"]
    tw_invoke = os.path.join(out_dir, "tests", "tw-invoke")
    window_kit.stop_and_release(driver, tw_invoke, data_dir)
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page after the restart")
    window_kit.open_route(driver, FUTURE)
    wait_for(lambda: has_text(driver, "今晚 0 点后可以拆开 · "), 60, "the sealed letter's row after the restart")
    window_kit.open_route(driver, FUTURE.replace("#/future", "#/future/letters/" + sealed_id))
    wait_for(lambda: has_text(driver, "今晚 0 点后可以拆开"), 30, "the sealed card after the restart")
    check(not has_text(driver, SECRET), "still sealed after the restart")

    open_and_answer(driver, out_dir)


if __name__ == "__main__":
    sys.exit(window_kit.main(scenario, __doc__))
