"""The real tarnwick program under Xvfb, driven through WebKitWebDriver as a person's page would use it: what the
window runs and the benches that measure the program share.

main() runs a scenario against a fresh program: a fresh HOME and fresh XDG folders, so its data directory,
registry store and web-view data are the run's own, under an Xvfb display of its own. The rest are the steps a
scenario takes: the WebDriver session, scripts in the page, calls through the page's bridge, waits for a state
and checks that print what held. Xvfb and WebKitWebDriver are part of the set-up: without them a run fails.
"""

import base64
import json
import os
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


def main(run_scenario, doc):
    """Runs `run_scenario(driver, binary, env, root, out_dir)` against a fresh program under Xvfb; `doc` is the
    run's usage. The driver's (and so the program's) standard output goes to <root>/driver.log."""
    if len(sys.argv) != 3:
        print(doc)
        return 2
    binary = os.path.abspath(sys.argv[1])
    out_dir = os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "WebKitWebDriver"):
        if shutil.which(tool) is None:
            print("FAIL: %s is missing; scripts/install-deps.sh installs it" % tool)
            return 1

    root = tempfile.mkdtemp(prefix="tw-e2e-")
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("XDG_") and key not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    for name, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                      ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"), ("XDG_RUNTIME_DIR", "run")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], mode=0o700)
    env["GSETTINGS_BACKEND"] = "memory"  # no desktop session: the colour scheme stays at its default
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
        for process in reversed(processes):
            try:
                os.killpg(process.pid, signal.SIGTERM) if process is not processes[0] else process.terminate()
            except (ProcessLookupError, PermissionError):
                pass
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(root, ignore_errors=True)
