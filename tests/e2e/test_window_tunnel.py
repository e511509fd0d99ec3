"""The QuorvaneVPN window with a tunnel up, as a user meets its failures: the core killed under
it, the window itself killed, links opened in the browser, and the page's own storage kept across
a restart; through window_harness against the Go test node."""

import os
import signal
import stat
import subprocess
import time
import unittest

from harness import HttpOrigin, Node, curl
from window_harness import APP, CoreCopy, Display, Profile, Window, wait_until

TOKEN = "window-tunnel-token"


def setUpModule():
    global display, node, origin
    display = Display()
    origin = HttpOrigin(size=64 * 1024)
    node = Node(TOKEN, transports=("tcp",), extra=["-resolve", "origin.test=127.0.0.1"])


def tearDownModule():
    node.close()
    origin.close()
    display.close()


def node_params():
    host, port = node.addr["tcp"].rsplit(":", 1)
    return {"params": {"domain": host, "port": port, "group_name": "test",
                       "agent_protocol": "tcp", "user_token": TOKEN, "smart_mode": "smart2"}}


class WithProfile(unittest.TestCase):
    def setUp(self):
        self.profile = Profile(display)
        self.core = CoreCopy(self.profile.dir)
        self.env = {"QV_TEST_CORE_PROGRAM": self.core.path}

    def tearDown(self):
        self.core.close()
        self.profile.close()

    def window(self):
        return Window(self.profile, env=self.env)

    def connect(self, w):
        ok, value = w.invoke("vpn_connect", node_params())
        self.assertTrue(ok, value)
        self.assertEqual(w.invoke("vpn_status")[1]["connected"], True)
        status, _, body = curl("-x", "http://127.0.0.1:8581",
                               f"http://origin.test:{origin.port}/sized", timeout=20)
        self.assertEqual((status, body == origin.body), (200, True))
        return value["connection_id"]

    def proxy_enabled(self, w):
        return w.invoke("check_proxy_status")[1]["status"].startswith("代理启用: true")

    def user_proxy_off(self):
        """The user's own setting before the connect: proxy off."""
        reg = os.path.join(os.path.dirname(APP), "..", "..", "windows-tools", "reg")
        subprocess.run([reg, "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings",
                        "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"],
                       env=self.profile.env, check=True, capture_output=True)


class Tunnel(WithProfile):
    def test_a_killed_core_is_noticed_within_five_seconds(self):
        self.user_proxy_off()
        with self.window() as w:
            self.connect(w)
            self.assertTrue(self.proxy_enabled(w))
            self.assertEqual(len(self.core.pids()), 1)
            killed = time.time()
            os.kill(self.core.pids()[0], signal.SIGKILL)
            took = wait_until(lambda: w.invoke("vpn_status")[1]
                              == {"connected": False, "connection_id": None}
                              and not self.proxy_enabled(w), 10, step=0.2)
            self.assertIsNotNone(took, w.errors)
            self.assertLess(time.time() - killed, 5)
            self.assertTrue(any(l.startswith("[监控] zarvex 进程已退出") for l in w.errors),
                            w.errors)
            # The user connects again: a new core, a working tunnel.
            self.connect(w)

    def test_a_new_window_does_not_claim_the_tunnel_of_a_killed_one(self):
        with self.window() as w:
            self.connect(w)
            w.kill()  # SIGKILL: no clean-up runs
        orphans = self.core.pids()
        self.assertEqual(len(orphans), 1)  # the core outlives the window, its tunnel still up
        with self.window() as w:
            self.assertEqual(w.invoke("vpn_status")[1],
                             {"connected": False, "connection_id": None})
            # Connecting ends the stale core of ours and starts a fresh one.
            self.connect(w)
            self.assertNotIn(orphans[0], self.core.pids())


class Links(WithProfile):
    def test_open_url_returns_while_the_browser_keeps_running(self):
        opened = self.profile.install_standin_browser()
        pid_file = opened + ".pid"
        with self.window() as w:
            url = "https://homepage.test/welcome?from=quorvane"
            began = time.time()
            self.assertEqual(w.invoke("open_url", {"url": url}),
                             (True, {"success": True, "url": url}))
            self.assertLess(time.time() - began, 1)
            self.assertIsNotNone(wait_until(lambda: os.path.exists(pid_file), 10))
            with open(pid_file) as f:
                pid = int(f.read())
            try:
                os.kill(pid, 0)  # the browser keeps running
                with open(opened) as f:
                    self.assertEqual(f.read(), url)
                ok, error = w.invoke("open_url", {"url": "file:///etc/passwd"})
                self.assertFalse(ok)
                self.assertTrue(error.startswith("Failed to open URL: "), error)
            finally:
                os.kill(pid, signal.SIGKILL)


class Storage(WithProfile):
    def test_the_pages_storage_survives_a_restart_and_is_the_users_alone(self):
        with self.window() as w:
            w.eval("localStorage.setItem('jwt', 'session-token-kept')")
            w.close()
            self.assertEqual(w.wait_exit(), 0)
        with self.window() as w:
            self.assertEqual(w.eval("return localStorage.getItem('jwt')"), "session-token-kept")
        folder = os.path.join(self.profile.env["XDG_DATA_HOME"], "quorvane")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        opened = {}
        for root, dirs, files in os.walk(folder):
            for path in [root] + [os.path.join(root, f) for f in files]:
                mode = stat.S_IMODE(os.lstat(path).st_mode)
                if mode & 0o077:
                    opened[path] = oct(mode)
        self.assertEqual(opened, {})
        stores = [f for _, _, files in os.walk(folder) for f in files if f.endswith(".localstorage")]
        self.assertTrue(stores, "no local storage file under " + folder)


if __name__ == "__main__":
    unittest.main()
