#!/usr/bin/env python3
"""Signs in to the cloud from the settings page of the real tarnwick program under Xvfb, through WebKitWebDriver.

Usage: e2e_cloud.py <path to tarnwick> <build folder>

Starts the loopback fake of the cloud service (<build folder>/tests/tw-cloud-fake) and points the program at it
(TARNWICK_SUPABASE_URL, TARNWICK_SUPABASE_ANON_KEY, and the fake's test CA through TARNWICK_TEST_CA_FILE, which
the program reads only under --automation). The user opens the cloud section, signs in with the e-mail code the
fake sent, sees the signed-in status with the account's profile, and switches sync on. Neither the code nor the
password shows up in the program's output or in any file it wrote. Screenshots of the section in the light and
the dark theme go to <build folder>/cloud-light.png and cloud-dark.png.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import window_kit  # noqa: E402
from page_kit import DIALOG, SECTION, click_button, dialog_title, main_with_fake, section_text  # noqa: E402
from window_kit import check, invoke, js, type_into, wait_for  # noqa: E402

SETTINGS = "tw-app://localhost/index.html#/settings"
EMAIL = "mia@example.com"
USERNAME = "mia_1"
PASSWORD = "a-password-never-stored"


def scenario(driver, binary, env, root, out_dir, fake, account):
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    # This journal's user has seen the first-start guide; without that it covers the page and makes it inert.
    invoke(driver, "set_setting", {"key": "onboardingDone", "value": True})
    window_kit.reload(driver)
    window_kit.open_route(driver, SETTINGS)
    wait_for(lambda: "未登录" in section_text(driver), 60, "the signed-out cloud status")
    check("正在使用本机日记。登录或注册后可配置云同步。" in section_text(driver), "the section says it is signed out")

    click_button(driver, "登录 / 注册", SECTION)
    wait_for(lambda: dialog_title(driver) == "欢迎使用云同步", 15, "the welcome step")
    click_button(driver, "登录", DIALOG)
    wait_for(lambda: dialog_title(driver) == "登录云同步", 15, "the e-mail step")
    type_into(driver, "[role=dialog] input[type=email]", EMAIL)
    click_button(driver, "发送验证码", DIALOG)
    wait_for(lambda: dialog_title(driver) == "登录 · 验证邮箱", 30, "the code step")
    code = fake.ask("code " + EMAIL)["code"]
    check(code is not None and len(code) == 6, "the fake sent a code to %s" % EMAIL)
    type_into(driver, "[role=dialog] input[autocomplete=one-time-code]", code)
    click_button(driver, "验证邮箱", DIALOG)
    wait_for(lambda: dialog_title(driver) is None, 30, "the dialog to close after the sign-in")

    wait_for(lambda: USERNAME in section_text(driver), 30, "the signed-in status with the profile")
    text = section_text(driver)
    check("已暂停" in text and "云同步已暂停。启用后可尝试同步。" in text and "退出登录" in text,
          "the section shows the signed-in, paused status: %r" % text)
    status = invoke(driver, "get_cloud_status")["value"]
    check(status["session"] == "signedIn" and status["profile"]["username"] == USERNAME,
          "the back end is signed in: %r" % status)

    # Switching sync on registers this device and leases it.
    click_button(driver, "已关闭", SECTION)
    wait_for(lambda: "云同步已在本机启用。" in section_text(driver), 30, "the enabled status")
    status = invoke(driver, "get_cloud_status")["value"]
    check(status["enabled"] is True and status["device"]["leaseUntil"] is not None,
          "sync is on with a device lease: %r" % status)
    check(fake.ask("requests /rest/v1/rpc/register_device")["count"] >= 1, "the device registered with the service")

    for theme in ("light", "dark"):
        js(driver, "document.documentElement.setAttribute('data-theme', args[0]);"
                   "document.activeElement?.blur();"
                   "%s.scrollIntoView({block: 'center'});"
                   "await document.fonts.ready;"
                   "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));" % SECTION,
           theme)
        shot = driver.screenshot()
        with open(os.path.join(out_dir, "cloud-%s.png" % theme), "wb") as out:
            out.write(shot)
        check(shot.startswith(b"\x89PNG"), "the %s screenshot is in cloud-%s.png" % (theme, theme))

    # The code and the account's password never reach the program's output or a file it wrote.
    driver.stop()
    secrets = [code.encode(), PASSWORD.encode()]
    leaks = []
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as source:
                    data = source.read()
            except OSError:
                continue
            leaks += [path for secret in secrets if secret in data]
    check(leaks == [], "no file or log holds the code or the password: %r" % leaks)


if __name__ == "__main__":
    sys.exit(main_with_fake(scenario, __doc__, "%s %s %s" % (EMAIL, USERNAME, PASSWORD)))
