"""The window harness: the built QuorvaneVPN window (qv_window_under_test, the product's start-up
and page with a test hook) under Xvfb, inside a D-Bus session of its own (dbus-run-session) with
the dconf GSettings backend, for a user of the test's own (HOME and the XDG folders in a
temporary directory, never the real ones).

    display = Display()                      # one Xvfb, shared by a module's tests
    profile = Profile(display)               # a user: HOME, XDG_*_HOME, D-Bus session, dconf
    with Window(profile) as w:               # the window, once its page has the bridge
        w.invoke("greet", {"name": "x"})     # a command through the page's own bridge
        w.eval("return document.title")      # any script in the page (an async function body)
        w.close()                            # the close button; w.wait_exit()
    profile.proxy_settings()                 # every key of org.gnome.system.proxy and children
    profile.close(); display.close()

Environment (CTest sets it): QV_WINDOW_APP (the window under test), ZARVEX_CLIENT,
ZARVEX_TEST_NODE, QV_FAKE_BACKEND.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

APP = os.environ.get("QV_WINDOW_APP", "build/tests/e2e/qv_window_under_test")
CORE = os.environ.get("ZARVEX_CLIENT", "build/bin/zarvex-client")
FAKE_BACKEND = os.environ.get("QV_FAKE_BACKEND", "build/tests/backend/quorvane-fake-backend")
# The key the fake backend and the window share (QUORVANE_BACKEND_KEY).
BACKEND_KEY = "7f3a9c2e5b8d1f4a6c0e2b7d9f1a3c5e8b0d2f4a6c8e0b2d4f6a8c0e2b4d6f8a"
PROXY_SCHEMA = "org.gnome.system.proxy"


def wait_until(condition, timeout, step=0.05):
    """Seconds until condition() holds; None when it does not within `timeout`."""
    began = time.time()
    while time.time() - began < timeout:
        if condition():
            return time.time() - began
        time.sleep(step)
    return None


class Display:
    """A private X server (Xvfb) on a free display number."""

    def __init__(self):
        for tool in ("Xvfb", "dbus-run-session", "gsettings"):
            if not shutil.which(tool):
                raise RuntimeError(f"{tool} is not installed (scripts/install-deps installs it)")
        r, w = os.pipe()
        # Only the abstract socket, which belongs to this network namespace: the socket file in
        # /tmp/.X11-unix is shared with every other X server on the machine (each test run in its
        # own namespace picks the same number), which would replace or remove ours. No reset when
        # the last window closes: a server that resets when a killed window goes can leave the
        # next window's connect hanging.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-nolisten", "unix", "-noreset",
             "-screen", "0", "1280x1024x24"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        deadline = time.time() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], max(0, deadline - time.time()))
            chunk = os.read(r, 16) if ready else b""
            if not chunk:
                self.proc.kill()
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


# Holds the D-Bus session open and tells its address; dbus-run-session ends the bus (and the
# dconf service it started) when this ends, which it does when its standard input closes.
_SESSION_HOLDER = ("import os, sys\n"
                   "print(os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)\n"
                   "sys.stdin.read()\n")


class Profile:
    """One user of the test's own: HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_DATA_HOME,
    XDG_CACHE_HOME and XDG_RUNTIME_DIR below a temporary directory, and a D-Bus session whose
    dconf service keeps that user's settings there. `bus=False` leaves the session out (no dconf
    is reachable)."""

    def __init__(self, display, bus=True, env=None):
        self.dir = tempfile.mkdtemp(prefix="qv-window-")
        self.home = os.path.join(self.dir, "home")
        runtime = os.path.join(self.dir, "run")
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_RUNTIME_DIR": runtime,
            "DISPLAY": display.name,
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
        }
        for d in ("XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.makedirs(self.env[d], exist_ok=True)
        os.makedirs(runtime, mode=0o700)
        self.env.update(env or {})
        self.session = None
        if bus:
            self.session = subprocess.Popen(
                ["dbus-run-session", "--", sys.executable, "-c", _SESSION_HOLDER],
                env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, text=True)
            address = self.session.stdout.readline().strip()
            if not address:
                raise RuntimeError("dbus-run-session did not start a session bus")
            self.env["DBUS_SESSION_BUS_ADDRESS"] = address

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def state_file(self, name):
        return os.path.join(self.env["XDG_STATE_HOME"], "quorvane", name)

    def gsettings(self, *args):
        out = subprocess.run(["gsettings", *args], env=self.env, capture_output=True, text=True,
                             timeout=30)
        if out.returncode != 0:
            raise RuntimeError(f"gsettings {' '.join(args)}: {out.stderr.strip()}")
        return out.stdout.strip()

    def proxy_settings(self):
        """{"schema key": value text} for every key of org.gnome.system.proxy and its child
        schemas, as `gsettings list-recursively` reads them."""
        settings = {}
        for line in self.gsettings("list-recursively", PROXY_SCHEMA).splitlines():
            schema, key, value = line.split(" ", 2)
            settings[f"{schema} {key}"] = value
        return settings

    def set_proxy(self, values):
        """Writes {"schema key": value text} as the user would."""
        for name, value in values.items():
            schema, key = name.split(" ")
            self.gsettings("set", schema, key, value)

    def install_standin_browser(self):
        """Makes a stand-in the desktop's handler for http and https links: it writes the address
        it was given to the file whose path this returns, then its process id beside it (`.pid`),
        and stays running for a minute."""
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps, exist_ok=True)
        browser, opened = self.path("browser"), self.path("browser.url")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s' \"$1\" > {opened}\n"
                    f"echo $$ > {opened}.pid.tmp && mv {opened}.pid.tmp {opened}.pid\n"
                    "exec sleep 60\n")
        os.chmod(browser, 0o755)
        with open(os.path.join(apps, "standin-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec={browser} %u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        with open(os.path.join(apps, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=standin-browser.desktop\n"
                    "x-scheme-handler/https=standin-browser.desktop\n")
        return opened

    def close(self):
        if self.session:
            self.session.stdin.close()
            try:
                self.session.wait(10)
            except subprocess.TimeoutExpired:
                self.session.kill()
                self.session.wait()
            self.session.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeBackend:
    """The Go fake backend over plain HTTP on loopback, with a behaviour file of its own."""

    def __init__(self, directory):
        self.config = os.path.join(directory, "backend.json")
        self.configure({})
        self.proc = subprocess.Popen(
            [FAKE_BACKEND, "-key", BACKEND_KEY, "-http", "127.0.0.1:0", "-config", self.config,
             "-log", os.path.join(directory, "backend-requests.jsonl")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = self.proc.stdout.readline().split()
        self.url = "http://127.0.0.1:" + first[0].split("=")[1]

    def configure(self, behaviour):
        """Replaces the behaviour file: {"methods": {"<rpc method>": {"result": ...}}, ...}."""
        with open(self.config + ".tmp", "w") as f:
            json.dump(behaviour, f)
        os.replace(self.config + ".tmp", self.config)

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def guest_backend(node_host, node_port, token, announcements=0):
    """The fake backend's behaviour for a guest's way to the home tab and its connect to one node:
    `token` is the user's node token; the remote settings carry `announcements` notices,
    comma-separated as the service sends them."""
    user = {"id": "u-guest", "email": "guest-1@guest.quorvane.net", "is_active": True,
            "my_invite_code": "INV42", "balance": 0, "commission": 0, "token": token,
            "total_traffic": 10737418240, "used_traffic": 1073741824, "speed_limit": 0,
            "score": 0, "expire_at": None, "package_expire_at": None, "sales_code": None,
            "last_login_at": "2025-03-04 05:06:07", "last_login_ip": "203.0.113.9",
            "package_type": 1, "package_name": "月卡"}
    node = {"group_id": "g1", "group_name": "Test node", "domain": node_host,
            "port": int(node_port), "agent_protocol": "tcp", "area": "JP", "score": 4.8,
            "tags": ["IPLC"], "extra": None}
    session = {"success": True, "message": "ok", "token": "guest-session", "expires_in": 86400,
               "user": {"id": "u-guest", "email": user["email"], "balance": 0,
                        "is_active": True}}
    notices = ",".join(f"系统公告 {i + 1}：新节点已上线，欢迎体验" for i in range(announcements))
    configs = [{"config_key": "announcement", "config_value": notices, "value_type": "string",
                "category": "general", "description": ""}] if announcements else []
    return {"methods": {
        "tolvanet.track_event": {"result": {"success": True, "event_id": "e1"}},
        "tolvanet.guest_register": {"result": session},
        "tolvanet.register_device": {"result": {"success": True, "message": "ok", "is_new": True,
                                                "device_id": "d1"}},
        "tolvanet.webview.get_user_info": {"result": user},
        "tolvanet.get_user_basic_info": {"result": user},
        "tolvanet.get_node_info": {"result": node},
        "tolvanet.get_nodes_info": {"result": {"nodes": [node]}},
        "tolvanet.get_app_config": {"result": {"configs": configs}},
        "tolvanet.check_version": {"result": {
            "platform": "windows", "latest_version": "0.0.1", "min_version": "0.0.1",
            "update_message": "", "download_url": "", "release_notes": "", "needs_update": False,
            "force_update": False, "current_version": "0.0.1", "enable_purchase": True}},
    }}


def page_text(w):
    return w.eval("return document.body ? document.body.innerText : ''")


def wait_text(w, text, timeout=60):
    """Seconds until `text` shows on the page; raises when it does not within `timeout`."""
    took = wait_until(lambda: text in page_text(w), timeout, step=0.2)
    if took is None:
        raise RuntimeError(f"{text!r} did not show: {page_text(w)[:500]}")
    return took


def press(w, label):
    """Clicks the first button whose text holds `label`, as the user would, once it shows."""
    wait_text(w, label)
    found = w.eval(f"const b = [...document.querySelectorAll('button')]"
                   f".find((b) => b.innerText.includes({label!r}) && !b.disabled);"
                   f" if (!b) return false; b.click(); return true;")
    if not found:
        raise RuntimeError(f"no button {label!r} to press on the page: {page_text(w)[:300]}")


class CoreCopy:
    """A copy of zarvex-client of this run's own: the window ends stale cores (processes of its
    user running its core program) and must never touch another run's. Every process of this
    copy is ended by id at close."""

    def __init__(self, directory):
        self.name = f"qvwincore{os.getpid()}"
        self.path = os.path.join(directory, self.name)
        shutil.copy(CORE, self.path)

    def pids(self):
        found = []
        for pid in os.listdir("/proc"):
            try:
                if pid.isdigit() and os.readlink(f"/proc/{pid}/exe") == self.path:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def close(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass


class Window:
    """The window under test for one profile. Its standard output and error are collected line
    by line; `invoke` and `eval` reach the page through the test hook."""

    def __init__(self, profile, env=None, app=None):
        self.profile = profile
        self.hook_path = profile.path(f"hook-{time.monotonic_ns()}.sock")
        self.env = dict(profile.env, QV_WINDOW_HOOK=self.hook_path,
                        QUORVANE_BACKEND_KEY=BACKEND_KEY, **(env or {}))
        self.proc = subprocess.Popen([app or APP], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines, self.errors = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                         for s, l in ((self.proc.stdout, self.lines),
                                      (self.proc.stderr, self.errors))]
        for r in self._readers:
            r.start()
        self._sock = None
        self._buffer = b""
        self._next_id = 0

    def _read(self, stream, sink):
        for raw in stream:
            with self._lock:
                sink.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def tail(self, count=20):
        """The last lines of the window's output and errors, for a failure's message."""
        with self._lock:
            return "\n".join(self.lines[-count:] + ["-- stderr:"] + self.errors[-count:])

    def wait_line(self, line, timeout=30, prefix=False):
        """Waits for an output line (or one starting with `line`); its index, or None."""
        def found():
            out = self.output()
            for i, l in enumerate(out):
                if l == line or (prefix and l.startswith(line)):
                    return i
            return None
        wait_until(lambda: found() is not None or self.proc.poll() is not None, timeout)
        return found()

    def connect(self, timeout=60):
        """Waits until the hook answers and the page has its bridge; gives self."""
        deadline = time.time() + timeout
        while self._sock is None:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the window exited with {self.proc.returncode}: "
                                   + "\n".join(self.errors[-20:]))
            if time.time() > deadline:
                raise TimeoutError("the window's hook did not come up: " + self.tail())
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.hook_path)
                self._sock = s
            except OSError:
                s.close()
                time.sleep(0.05)
        while True:
            try:
                if self.eval("return typeof window.quorvane?.invoke === 'function' && "
                             "document.readyState === 'complete'", timeout=10):
                    return self
            except RuntimeError:
                pass  # the page is still loading
            if time.time() > deadline:
                raise TimeoutError("the page did not load: " + self.tail())
            time.sleep(0.1)

    def request(self, op, timeout=60, **fields):
        self._next_id += 1
        ident = self._next_id
        self._sock.sendall((json.dumps(dict(fields, id=ident, op=op)) + "\n").encode())
        self._sock.settimeout(timeout)
        while True:
            while b"\n" not in self._buffer:
                chunk = self._sock.recv(65536)
                if not chunk:
                    raise ConnectionError("the window's hook closed")
                self._buffer += chunk
            line, self._buffer = self._buffer.split(b"\n", 1)
            answer = json.loads(line)
            if answer.get("id") == ident:
                return answer

    def eval(self, script, timeout=60):
        """Runs `script` as the body of an async function in the page; gives its JSON value."""
        answer = self.request("eval", timeout=timeout, script=script)
        if not answer["ok"]:
            raise RuntimeError(answer["error"])
        return answer["value"]

    def invoke(self, command, args=None, timeout=120):
        """Calls a command through the page's bridge: (True, value) or (False, error text)."""
        script = ("try { return {ok: true, value: await window.quorvane.invoke(cmd, args)}; }"
                  " catch (e) { return {ok: false, value: String(e)}; }")
        body = f"const cmd = {json.dumps(command)}; const args = {json.dumps(args or {})};\n"
        answer = self.eval(body + script, timeout=timeout)
        return answer["ok"], answer["value"]

    def dialogs(self):
        return self.request("dialogs")["value"]

    def close(self):
        """The window's close button."""
        self.request("close")

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise
        for r in self._readers:
            r.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        return self.wait_exit()

    def __enter__(self):
        try:
            return self.connect()
        except BaseException:
            self.kill()  # a window that never came up must not outlive its test
            raise

    def __exit__(self, *exc):
        if self._sock:
            self._sock.close()
        if exc[0] is not None:
            self.kill()
        self.kill()
        self.proc.stdout.close()
        self.proc.stderr.close()
