"""The real tarnwick program under Xvfb, driven through WebKitWebDriver as a person's page would use it: what the
window runs and the benches that measure the program share.

main() runs a scenario against a fresh program: a fresh HOME and fresh XDG folders, so its data directory,
registry store and web-view data are the run's own, under an Xvfb display of its own. The rest are the steps a
scenario takes: the WebDriver session, scripts in the page, calls through the page's bridge, waits for a state
and checks that print what held. Xvfb and WebKitWebDriver are part of the set-up: without them a run fails.
"""

import base64
import ctypes
import ctypes.util
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)
    print("ok:", what, flush=True)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout, what, interval=0.1):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failure("timed out waiting for " + what)


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as response:
                return json.loads(response.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise Failure("WebDriver %s %s failed: %s %s" % (method, path, error.code, detail))

    def ready(self):
        try:
            return self.request("GET", "/status", timeout=2) is not None
        except (OSError, Failure):
            return False

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"]}}}}
        value = self.request("POST", "/session", caps, timeout=180)
        self.session = value["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def url(self):
        return self.request("GET", self.s("/url"))

    def run_async(self, body, *args):
        """Runs `body` as an async function in the page; its value comes back (thrown values as {"thrown": ...})."""
        script = ("const done = arguments[arguments.length - 1];"
                  "(async (...args) => {" + body + "})(...Array.from(arguments).slice(0, -1))"
                  ".then((value) => done({value}), (thrown) => done({thrown: thrown instanceof Error ? String(thrown) "
                  ": thrown === undefined ? null : thrown}));")
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def screenshot(self):
        return base64.b64decode(self.request("GET", self.s("/screenshot")))

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=20)
            except (OSError, Failure):
                pass
            self.session = None


def js(driver, body, *args):
    """Runs `body` as an async function in the page and answers its value."""
    return driver.run_async(body, *args).get("value")


def element(driver, css):
    """The WebDriver id of the first element matching `css`."""
    found = driver.request("POST", driver.s("/element"), {"using": "css selector", "value": css})
    return next(iter(found.values()))


def type_into(driver, css, text):
    """Clicks the element matching `css` and types `text` into it as keystrokes."""
    target = element(driver, css)
    driver.request("POST", driver.s("/element/%s/click" % target), {})
    driver.request("POST", driver.s("/element/%s/value" % target), {"text": text})


def reload(driver):
    """Reloads the page and waits for the new document: a script sent while the old one unloads would fail with
    "Callback was not called before the unload event"."""
    driver.run_async("window.__twBeforeReload = true;")

    def reloaded():
        try:
            return driver.run_async("return !window.__twBeforeReload && document.readyState === 'complete';").get("value")
        except Failure:
            return False  # the old document went away under the script

    driver.request("POST", driver.s("/refresh"), {})
    wait_for(reloaded, 60, "the reloaded page")


def open_route(driver, url, timeout=30):
    """Opens `url` once the app has drawn its first page (its start-up routes to "/present" before that), asking
    again until its route is the one shown (a query after the route does not count)."""
    wait_for(lambda: js(driver, "return !!document.querySelector('#main-content');"), 60, "the app's first page")
    route = "#" + url.split("#", 1)[1]

    def arrived():
        if js(driver, "return location.hash.split('?')[0] === args[0];", route):
            return True
        driver.request("POST", driver.s("/url"), {"url": url})
        return False
    wait_for(arrived, timeout, "the page at %s" % route, interval=0.5)


def invoke(driver, name, args=None):
    """Calls a command through the page's bridge; {"value": ...} or {"thrown": ...}."""
    return driver.run_async("return await window.tarnwick.invoke(args[0], args[1]);", name,
                            {} if args is None else args)


def stop_and_release(driver, tw_invoke, data_dir):
    """Quits the program and waits until it has let go of the journal's instance lock (tw-invoke can take it)."""
    driver.stop()
    wait_for(lambda: subprocess.run([tw_invoke, "--data-dir", data_dir], input="", capture_output=True,
                                    check=False).returncode == 0, 30, "the program to release the journal")


def made_journal(driver, binary, out_dir, settings=None):
    """Starts the program once so it makes its journal, sets the given settings through the bridge, quits, and
    returns (tw-invoke's path, the data directory) for filling the journal before the run proper."""
    tw_invoke = os.path.join(out_dir, "tests", "tw-invoke")
    check(os.access(tw_invoke, os.X_OK), "tw-invoke is built beside the program")
    driver.start(binary)
    wait_for(lambda: (driver.url() or "").startswith("tw-app://localhost/"), 30, "the app's own page")
    for key, value in (settings or {}).items():
        invoke(driver, "set_setting", {"key": key, "value": value})
    data_dir = invoke(driver, "get_app_info")["value"]["dataDir"]
    stop_and_release(driver, tw_invoke, data_dir)
    return tw_invoke, data_dir


# The window as a window manager sees it.

class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def ask_to_close(display, window):
    """Sends WM_DELETE_WINDOW to `window`, as a window manager does for the title bar's close button, and waits
    until the X server has delivered it."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise Failure("cannot open the X display " + display)
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x11.XInternAtom(connection, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if x11.XSendEvent(connection, window, 0, 0, ctypes.byref(event)) == 0:
            raise Failure("XSendEvent refused the close request")
        x11.XSync(connection, 0)
    finally:
        x11.XCloseDisplay(connection)


def main_window(env, title="Tarnwick"):
    """The id of the window titled `title` (the program's main window unless told), or None."""
    found = subprocess.run(["xwininfo", "-name", title], env=env, capture_output=True, text=True, timeout=10)
    match = re.search(r"Window id: (0x[0-9a-fA-F]+)", found.stdout)
    return int(match.group(1), 16) if match else None


def window_pid(env, window):
    shown = subprocess.run(["xprop", "-id", hex(window), "_NET_WM_PID"], env=env, capture_output=True, text=True,
                           timeout=10)
    match = re.search(r"= (\d+)", shown.stdout)
    return int(match.group(1)) if match else None


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def fresh_env(root):
    """This process's environment with HOME and the XDG folders made anew under `root`, and no display or
    desktop session: the program's data, registry store and web-view data are the run's own; core dumps stay
    as the system has them."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], mode=0o700)
    env["GSETTINGS_BACKEND"] = "memory"  # no desktop session: the colour scheme stays at its default
    # The program keeps other processes of its user out of its memory unless asked; the runs and benches read
    # its /proc files (its executable, memory figures, environment).
    env["TARNWICK_CORE_DUMPS"] = "1"
    return env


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


def tools_missing():
    """Whether Xvfb or WebKitWebDriver is missing (said as the run's failure): the set-up installs them."""
    for tool in ("Xvfb", "WebKitWebDriver"):
        if shutil.which(tool) is None:
            print("FAIL: %s is missing; scripts/install-deps.sh installs it" % tool)
            return True
    return False


def end_processes(processes):
    """Ends Xvfb (the first of `processes`) and the process groups started after it, the last first."""
    for process in reversed(processes):
        try:
            os.killpg(process.pid, signal.SIGTERM) if process is not processes[0] else process.terminate()
        except (ProcessLookupError, PermissionError):
            pass
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


def main(run_scenario, doc):
    """Runs `run_scenario(driver, binary, env, root, out_dir)` against a fresh program under Xvfb; `doc` is the
    run's usage. The driver's (and so the program's) standard output goes to <root>/driver.log."""
    if len(sys.argv) != 3:
        print(doc)
        return 2
    binary = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2])
    if tools_missing():
        return 1

    root = tempfile.mkdtemp(prefix="tw-e2e-")
    env = fresh_env(root)
    processes = []
    try:
        xvfb, display = start_xvfb(env)
        processes.append(xvfb)
        env["DISPLAY"] = display
        port = free_port()
        log = open(os.path.join(root, "driver.log"), "wb")
        driver_process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % port], env=env,
                                          stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        processes.append(driver_process)
        driver = WebDriver(port)
        wait_for(driver.ready, 20, "WebKitWebDriver")
        try:
            run_scenario(driver, binary, env, root, out_dir)
        finally:
            driver.stop()
        print("PASS")
        return 0
    except Failure as failure:
        print("FAIL:", failure)
        return 1
    finally:
        end_processes(processes)
        shutil.rmtree(root, ignore_errors=True)
