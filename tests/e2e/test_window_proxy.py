"""The desktop's own proxy setting as a user of the window finds it: connect through the page's
bridge points GNOME's proxy (GSettings over dconf) at 127.0.0.1:8581 and traffic through the proxy
it names reaches a local site through the test node; disconnect, closing the window, SIGTERM and
a SIGKILL followed by a new start all leave every key as it was before the connect."""

import json
import os
import signal
import subprocess
import tempfile
import shutil
import unittest

from harness import HttpOrigin, Node, curl
from window_harness import (CoreCopy, Display, FakeBackend, Profile, Window, PROXY_SCHEMA,
                            wait_until)

TOKEN = "window-e2e-token"
CLEANUP_DONE = "VPN cleanup completed successfully"
RESTORED_AT_START = "[启动] 上次运行没有恢复系统代理，已恢复到连接前的设置"
# A user's own manual proxy with a bypass list of their own.
USERS_PROXY = {
    f"{PROXY_SCHEMA} mode": "'manual'",
    f"{PROXY_SCHEMA} ignore-hosts": "['*.corp.example', '10.1.0.0/16', 'localhost']",
    f"{PROXY_SCHEMA}.http host": "'proxy.corp.example'",
    f"{PROXY_SCHEMA}.http port": "3128",
    f"{PROXY_SCHEMA}.https host": "'proxy.corp.example'",
    f"{PROXY_SCHEMA}.https port": "3129",
    f"{PROXY_SCHEMA}.socks host": "'socks.corp.example'",
    f"{PROXY_SCHEMA}.socks port": "1080",
}


def setUpModule():
    global display, work, origin, node, backend, core
    display = Display()
    work = tempfile.mkdtemp(prefix="qv-window-proxy-")
    origin = HttpOrigin(size=64 * 1024)
    node = Node(TOKEN, transports=("tcp",), extra=["-resolve", "origin.test=127.0.0.1"])
    host, port = node.addr["tcp"].rsplit(":", 1)
    backend = FakeBackend(work)
    backend.configure({"methods": {"tolvanet.get_node_info": {"result": {
        "group_id": "g1", "group_name": "Test node", "domain": host, "port": int(port),
        "agent_protocol": "tcp", "area": "test", "score": 9.5, "tags": []}}}})
    core = CoreCopy(work)


def tearDownModule():
    core.close()
    backend.close()
    node.close()
    origin.close()
    display.close()
    shutil.rmtree(work, ignore_errors=True)


def window(profile, **env):
    return Window(profile, env=dict(QV_TEST_BACKEND_URL=backend.url,
                                    QV_TEST_CORE_PROGRAM=core.path,
                                    QV_TEST_CORE_NAME=core.name, **env))


def connect(w):
    """Connects through the page's bridge to the node the fake backend names."""
    ok, found = w.invoke("get_node_information")
    if not ok:
        raise AssertionError(f"{found}\n{w.tail()}")
    params = {"domain": found["domain"], "port": str(found["port"]),
              "group_name": found["group_name"], "agent_protocol": found["agent_protocol"],
              "user_token": TOKEN, "smart_mode": "smart2"}
    ok, answer = w.invoke("vpn_connect", {"params": params})
    if not ok:
        raise AssertionError(f"{answer}\n{w.tail()}")
    return answer


class GnomeProxy(unittest.TestCase):
    def setUp(self):
        self.profile = Profile(display)

    def tearDown(self):
        core.close()
        self.profile.close()

    def points_at_us(self):
        s = self.profile.proxy_settings()
        return (s[f"{PROXY_SCHEMA} mode"], s[f"{PROXY_SCHEMA}.http host"],
                s[f"{PROXY_SCHEMA}.http port"]) == ("'manual'", "'127.0.0.1'", "8581")

    def fetch_through_the_desktops_proxy(self, w):
        """curl through the proxy the desktop's setting names, as an application would."""
        host = self.profile.gsettings("get", f"{PROXY_SCHEMA}.http", "host").strip("'")
        port = self.profile.gsettings("get", f"{PROXY_SCHEMA}.http", "port")
        status, _, body = curl("-x", f"http://{host}:{port}",
                               f"http://origin.test:{origin.port}/sized", timeout=20)
        self.assertEqual((status, body == origin.body), (200, True), w.tail())

    def test_connect_disconnect_and_close_leave_every_key_as_it_was(self):
        for users_own in (False, True):
            with self.subTest(profile="a user's own proxy" if users_own else "a fresh profile"):
                if users_own:
                    self.profile.set_proxy(USERS_PROXY)
                before = self.profile.proxy_settings()
                with window(self.profile) as w:
                    answer = connect(w)
                    self.assertEqual(answer["system_proxy"]["state"], "set", answer)
                    self.assertTrue(self.points_at_us())
                    ignore = self.profile.gsettings("get", PROXY_SCHEMA, "ignore-hosts")
                    self.assertTrue(ignore.startswith("['localhost', '127.0.0.0/8', '::1', "),
                                    ignore)
                    self.fetch_through_the_desktops_proxy(w)
                    self.assertTrue(node.wait_for("target tcp origin.test:"))
                    # The user's settings are kept where only they can read them.
                    saved = self.profile.state_file("system-proxy.json")
                    self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)

                    ok, answer = w.invoke("vpn_disconnect")
                    self.assertTrue(ok, answer)
                    self.assertEqual(answer["system_proxy"], {"state": "restored"})
                    self.assertEqual(self.profile.proxy_settings(), before)
                    self.assertFalse(os.path.exists(saved))

                    connect(w)
                    self.assertTrue(self.points_at_us())
                    w.close()
                    self.assertEqual(w.wait_exit(), 0)
                    self.assertEqual(w.output().count(CLEANUP_DONE), 1)
                self.assertEqual(self.profile.proxy_settings(), before)

    def test_disconnect_keeps_the_http_proxy_the_user_set_meanwhile(self):
        before = self.profile.proxy_settings()
        with window(self.profile) as w:
            connect(w)
            self.assertTrue(self.points_at_us())
            # In GNOME's settings the user points HTTP at a proxy of their own; HTTPS still
            # names ours.
            users = {f"{PROXY_SCHEMA}.http host": "'proxy.mine.example'",
                     f"{PROXY_SCHEMA}.http port": "3128"}
            self.profile.set_proxy(users)
            ok, answer = w.invoke("vpn_disconnect")
            self.assertTrue(ok, answer)
        after = self.profile.proxy_settings()
        expected = dict(before, **users)
        expected[f"{PROXY_SCHEMA} mode"] = "'manual'"  # their proxy stays in use
        self.assertEqual(after, expected)
        self.assertFalse(os.path.exists(self.profile.state_file("system-proxy.json")))

    def test_sigterm_while_connected(self):
        self.profile.set_proxy(USERS_PROXY)
        before = self.profile.proxy_settings()
        with window(self.profile) as w:
            connect(w)
            self.assertTrue(self.points_at_us())
            w.signal(signal.SIGTERM)
            self.assertEqual(w.wait_exit(), 0)
            out = w.output()
        self.assertEqual(out.count(CLEANUP_DONE), 1, out)
        self.assertIn("VPN disconnected successfully", out)
        self.assertEqual(self.profile.proxy_settings(), before)

    def test_sigkill_while_connected_then_a_new_start(self):
        self.profile.set_proxy(USERS_PROXY)
        before = self.profile.proxy_settings()
        with window(self.profile) as w:
            connect(w)
            w.kill()
        # Left pointing at a port where nothing listens any more.
        self.assertTrue(self.points_at_us())
        with window(self.profile) as w:
            out = w.output()
            self.assertIn(RESTORED_AT_START, out)
            self.assertIn("@@window-mapped", out)
            self.assertLess(out.index(RESTORED_AT_START), out.index("@@window-mapped"))
            self.assertEqual(self.profile.proxy_settings(), before)
            self.assertEqual(w.dialogs(), [])
        self.assertFalse(os.path.exists(self.profile.state_file("system-proxy.json")))

    def test_damaged_saved_file_is_left_alone_and_the_user_told(self):
        with window(self.profile) as w:
            connect(w)
            w.kill()
        saved = self.profile.state_file("system-proxy.json")
        with open(saved, "rb") as f:
            whole = f.read()
        with open(saved, "wb") as f:
            f.write(whole[:len(whole) // 2])  # half-written
        left = self.profile.proxy_settings()
        with window(self.profile) as w:
            self.assertEqual(self.profile.proxy_settings(), left)
            dialogs = w.dialogs()
            self.assertEqual(len(dialogs), 1, dialogs)
            self.assertIn("系统代理设置未作更改", dialogs[0])
            self.assertIn(saved + ".damaged", dialogs[0])
        self.assertTrue(os.path.exists(saved + ".damaged"))


class KdeProxy(unittest.TestCase):
    """On KDE Plasma: kioslaverc through kwriteconfig (the stand-in, which logs each command
    line), and the reload signal on the session bus."""

    def test_connect_and_close_on_kde(self):
        tools = os.environ.get("QV_KDE_TOOLS_DIR", "../../build/kde-tools")
        p = Profile(display)
        try:
            bin_dir = p.path("bin")
            os.mkdir(bin_dir)
            os.symlink(os.path.abspath(os.path.join(tools, "kwriteconfig6")),
                       os.path.join(bin_dir, "kwriteconfig6"))
            log = p.path("kwriteconfig.log")
            kioslaverc = os.path.join(p.env["XDG_CONFIG_HOME"], "kioslaverc")
            users = ("[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
                     "NoProxyFor=*.corp.example\n\n[Cache]\nUseCache=true\n")
            with open(kioslaverc, "w") as f:
                f.write(users)
            monitor = subprocess.Popen(
                ["dbus-monitor", "--session",
                 "type='signal',interface='org.kde.KIO.Scheduler'"],
                env=p.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                env = {"XDG_CURRENT_DESKTOP": "KDE",
                       "PATH": bin_dir + ":" + p.env["PATH"], "QV_KWRITECONFIG_LOG": log}
                with window(p, **env) as w:
                    answer = connect(w)
                    self.assertEqual(answer["system_proxy"]["state"], "set", answer)
                    with open(kioslaverc) as f:
                        on = f.read()
                    self.assertIn("ProxyType=1\n", on)
                    self.assertIn("httpProxy=http://127.0.0.1 8581\n", on)
                    status, _, body = curl("-x", "http://127.0.0.1:8581",
                                           f"http://origin.test:{origin.port}/sized", timeout=20)
                    self.assertEqual((status, body == origin.body), (200, True))
                    w.close()
                    self.assertEqual(w.wait_exit(), 0)
                with open(kioslaverc) as f:
                    after = f.read()
                self.assertEqual(after.split("[Cache]")[1], users.split("[Cache]")[1])
                self.assertIn("ProxyType=1\nhttpProxy=http://proxy.corp.example 3128\n"
                              "NoProxyFor=*.corp.example\n", after)
                self.assertNotIn("127.0.0.1", after)
            finally:
                monitor.terminate()
                seen = monitor.communicate(timeout=10)[0]
            # One reload signal for the switch-on, one for the restore.
            self.assertEqual(seen.count("member=reparseSlaveConfiguration"), 2, seen)
            with open(log) as f:
                runs = [json.loads(line) for line in f]
            self.assertIn(["--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                           "httpProxy", "http://127.0.0.1 8581"], runs)
            self.assertIn(["--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                           "httpsProxy", "--delete"], runs)
        finally:
            core.close()
            p.close()


class NoDesktopSetting(unittest.TestCase):
    """Connect still works where no supported setting is found, and the page is told what to do."""

    def test_memory_backend_and_no_dconf_bus(self):
        for name, profile in (("GSettings in memory",
                               lambda: Profile(display, env={"GSETTINGS_BACKEND": "memory"})),
                              ("no session bus", lambda: Profile(display, bus=False))):
            with self.subTest(case=name):
                p = profile()
                try:
                    with window(p) as w:
                        answer = connect(w)
                        self.assertEqual(answer["success"], True)
                        self.assertEqual(answer["system_proxy"]["state"], "manual", answer)
                        self.assertEqual(answer["system_proxy"]["http_proxy"], "127.0.0.1:8581")
                        self.assertEqual(answer["system_proxy"]["socks5_proxy"], "127.0.0.1:5080")
                        # The tunnel works for applications pointed at it by hand.
                        status, _, body = curl("-x", "http://127.0.0.1:8581",
                                               f"http://origin.test:{origin.port}/sized",
                                               timeout=20)
                        self.assertEqual((status, body == origin.body), (200, True))
                        self.assertFalse(any(l.startswith("VPN已连接并设置系统代理")
                                             for l in w.output()))
                        w.close()
                        self.assertEqual(w.wait_exit(), 0)
                finally:
                    core.close()
                    p.close()


if __name__ == "__main__":
    unittest.main()
