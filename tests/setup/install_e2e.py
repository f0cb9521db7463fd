#!/usr/bin/env python3
"""Installs the real tarnwick with tarnwick-setup into a temporary profile and starts it as a user would.

Usage: install_e2e.py <path to tarnwick-setup> <path to tarnwick>

On a fresh HOME and fresh XDG folders: install with shortcuts into ~/.local/opt/Tarnwick, check both .desktop
files with desktop-file-validate, start the installed program under Xvfb from the Exec line of its
applications-menu .desktop file and see its window, install the same version again, install a newer one,
refuse an older one, repair a deleted program file, uninstall through the registered quiet uninstall command,
and find nothing of the installation left but the journal data folder.
Exit code 77 (skip) only when Xvfb is missing.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def wait_for(predicate, timeout, what, interval=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failure("timed out waiting for " + what)


def start_xvfb(env):
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1400x1000x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        display = pipe.readline().strip()
    if not display:
        xvfb.kill()
        raise Failure("Xvfb did not report a display")
    return xvfb, ":" + display


def desktop_entry(path):
    """The keys of a .desktop file's [Desktop Entry] group, with the string escapes undone."""
    keys = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("["):
                key, value = line.split("=", 1)
                out, i = "", 0
                while i < len(value):
                    if value[i] == "\\" and i + 1 < len(value):
                        out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
                        i += 2
                    else:
                        out += value[i]
                        i += 1
                keys[key] = out
    return keys


def exec_argv(exec_value):
    """Splits an Exec value as desktops do: "%%" becomes "%" (other field codes dropped), then quoted arguments
    with their backslash escapes."""
    line, i = "", 0
    while i < len(exec_value):
        if exec_value[i] == "%" and i + 1 < len(exec_value):
            line += "%" if exec_value[i + 1] == "%" else ""
            i += 2
        else:
            line += exec_value[i]
            i += 1
    args, cur, i, quoted, started = [], "", 0, False, False
    while i < len(line):
        c = line[i]
        if quoted:
            if c == "\\" and i + 1 < len(line) and line[i + 1] in "\"`$\\":
                cur += line[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(cur)
            cur, started = "", False
        else:
            cur += c
            started = True
        i += 1
    if started:
        args.append(cur)
    return args


def registry_text(config_home, key, name):
    path = os.path.join(config_home, "tarnwick-registry", "HKEY_CURRENT_USER", *key.split("\\"), name + ".value")
    with open(path, "rb") as f:
        data = f.read()
    return data[4:].decode("utf-16-le").rstrip("\0")


def window_shown(env):
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True, timeout=10).stdout
    return '"Tarnwick"' in tree


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    setup, program = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if shutil.which("Xvfb") is None or shutil.which("xwininfo") is None:
        print("skipped: Xvfb or xwininfo is missing")
        return SKIP
    root = tempfile.mkdtemp(prefix="tw-setup-e2e-")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
                                                         "TARNWICK_SETUP_DATADIR", "TARNWICK_SETUP_TEMP", "TMP",
                                                         "TEMP")}
    home = os.path.join(root, "home")
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "home/.config"), ("XDG_DATA_HOME", "home/.local/share"),
                      ("XDG_STATE_HOME", "home/.local/state"), ("XDG_CACHE_HOME", "home/.cache"),
                      ("XDG_RUNTIME_DIR", "run")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(home, "Desktop"))
    env["GSETTINGS_BACKEND"] = "memory"
    source = os.path.join(root, "source")
    os.makedirs(source)
    shutil.copy2(program, os.path.join(source, "tarnwick"))
    shutil.copy2(setup, os.path.join(source, "tarnwick-setup"))

    def helper(*args, binary=setup):
        done = subprocess.run([binary, *args], env=env, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stderr

    processes = []
    try:
        code, err = helper("install", source, "0.2.0", "shortcuts")
        check(code == 0, "install with shortcuts succeeds: %s" % err)
        install_dir = os.path.join(home, ".local/opt/Tarnwick")
        menu = os.path.join(env["XDG_DATA_HOME"], "applications/Tarnwick.desktop")
        desk = os.path.join(home, "Desktop/Tarnwick.desktop")
        check(os.path.isfile(os.path.join(install_dir, "tarnwick")), "the program is in ~/.local/opt/Tarnwick")
        check(os.path.isfile(menu) and os.path.isfile(desk), "shortcuts in the applications menu and on the desktop")
        validator = shutil.which("desktop-file-validate")
        check(validator is not None, "desktop-file-validate is there (scripts/install-deps.sh installs it)")
        for shortcut in (menu, desk):
            done = subprocess.run([validator, shortcut], capture_output=True, text=True, timeout=30)
            check(done.returncode == 0 and not done.stdout.strip(),
                  "%s passes desktop-file-validate: %s" % (shortcut, done.stdout + done.stderr))

        entry = desktop_entry(menu)
        argv = exec_argv(entry["Exec"])
        check(argv == [os.path.join(install_dir, "tarnwick")], "the Exec line names the installed program: %r" % argv)
        xvfb, display = start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        app = subprocess.Popen(argv, cwd=entry["Path"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               start_new_session=True)
        processes.append(app)
        wait_for(lambda: window_shown(env) or app.poll() is not None, 90, "the installed program's window")
        check(app.poll() is None and window_shown(env), "the installed program shows its window")
        data_dir = os.path.join(env["XDG_DATA_HOME"], "app.tarnwick.desktop")
        wait_for(lambda: os.path.isdir(data_dir), 30, "the program's data folder")
        os.killpg(app.pid, signal.SIGTERM)
        try:
            app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(app.pid, signal.SIGKILL)
            app.wait()

        code, err = helper("install", source, "0.2.0", "shortcuts")
        check(code == 0, "installing the same version again succeeds: %s" % err)
        code, err = helper("install", source, "0.3.0", "no-shortcuts")
        check(code == 0, "installing a newer version succeeds: %s" % err)
        check(os.path.isfile(desk), "the shortcuts stay across upgrades")
        code, err = helper("install", source, "0.2.5", "shortcuts")
        check(code == 2 and "a newer version of Tarnwick is already installed" in err, "a downgrade is refused: %s" % err)
        os.remove(os.path.join(install_dir, "tarnwick"))
        code, err = helper("repair", source)
        check(code == 0 and os.path.isfile(os.path.join(install_dir, "tarnwick")),
              "repair puts a deleted program file back: %s" % err)

        key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarnwick"
        quiet = registry_text(env["XDG_CONFIG_HOME"], key, "QuietUninstallString")
        check(quiet.startswith('"') and quiet.endswith('" uninstall /S'), "the quiet uninstall command: %s" % quiet)
        maintenance = quiet[1:quiet.index('"', 1)]
        code, err = helper("uninstall", "/S", binary=maintenance)
        check(code == 0, "the registered uninstall command succeeds: %s" % err)

        check(not os.path.exists(install_dir), "the installation folder is gone")
        check(not os.path.exists(menu) and not os.path.exists(desk), "the shortcuts are gone")
        check(not os.path.exists(os.path.join(env["XDG_CONFIG_HOME"], "tarnwick-registry", "HKEY_CURRENT_USER",
                                              *key.split("\\"))), "the uninstall registration is gone")
        check(os.path.isdir(os.path.join(env["XDG_DATA_HOME"], "app.tarnwick.desktop")), "the journal data folder stays")
        opt = os.path.join(home, ".local/opt")
        check(os.listdir(opt) == [], "nothing is left beside it, not even a maintenance copy: %r" % os.listdir(opt))
        return 0
    except Failure as failure:
        print("FAILED:", failure, flush=True)
        return 1
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                process.kill()
                process.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
