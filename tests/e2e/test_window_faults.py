"""What the QuorvaneVPN window tells its user when something fails, as the user meets it through
the page: a node that does not answer at connect or stops answering while connected, a backend
that accepts and never answers, and a second start of the program; through window_harness
against the Go test node and the fake backend."""

import os
import shutil
import signal
import tempfile
import time
import unittest

from harness import Node, free_port
from window_harness import (CoreCopy, Display, FakeBackend, Profile, Window, guest_backend,
                            page_text, press, wait_text, wait_until)

TOKEN = "window-faults-token"
CARD = "section[aria-label='VPN Connection']"


def setUpModule():
    global display, work, backend, core
    display = Display()
    work = tempfile.mkdtemp(prefix="qv-window-faults-")
    backend = FakeBackend(work)
    core = CoreCopy(work)


def tearDownModule():
    core.close()
    backend.close()
    display.close()
    shutil.rmtree(work, ignore_errors=True)


class Faults(unittest.TestCase):
    def setUp(self):
        self.profile = Profile(display)
        self.node = None

    def tearDown(self):
        core.close()
        if self.node:
            self.node.close()
        self.profile.close()

    def window(self):
        return Window(self.profile, env=dict(QV_TEST_BACKEND_URL=backend.url,
                                             QV_TEST_CORE_PROGRAM=core.path))

    def serve_node(self, address=None):
        """The fake backend names a running test node, or `address` where nothing answers."""
        if address is None:
            self.node = Node(TOKEN, transports=("tcp",))
            address = self.node.addr["tcp"]
        host, port = address.rsplit(":", 1)
        self.behaviour = guest_backend(host, port, TOKEN)
        backend.configure(self.behaviour)

    def enter_home(self, w):
        """As a guest, onto the home tab; the page's first latency test is left out, so that
        nothing but the user's own connect talks to the core."""
        w.eval("sessionStorage.setItem('nodes_prefetched', '1')")
        press(w, "游客登录")
        wait_text(w, "Smart match")
        wait_text(w, "GB")  # the account is loaded

    def card(self, w):
        return w.eval(f"return document.querySelector({CARD!r}).innerText")

    def card_says_within_first_screen(self, w, text):
        """The text is on the connection card, in an alert within the window's first screen."""
        return w.eval(
            f"const alerts = [...document.querySelectorAll({CARD!r} + ' [role=alert]')]"
            f"  .filter((a) => a.innerText.includes({text!r}));"
            "return alerts.length > 0 && alerts.every((a) => a.getBoundingClientRect().bottom"
            "  <= window.innerHeight);")

    def points_at_us(self):
        s = self.profile.proxy_settings()
        return (s["org.gnome.system.proxy mode"], s["org.gnome.system.proxy.http host"],
                s["org.gnome.system.proxy.http port"]) == ("'manual'", "'127.0.0.1'", "8581")

    def test_connect_to_a_node_that_does_not_answer_fails_and_leaves_the_proxy_alone(self):
        self.serve_node(f"127.0.0.1:{free_port()}")  # nothing listens there
        before = self.profile.proxy_settings()
        with self.window() as w:
            self.enter_home(w)
            press(w, "Smart match")
            said = "The node cannot be reached. Choose another node or try again later."
            wait_text(w, said, timeout=40)
            self.assertTrue(self.card_says_within_first_screen(w, said), self.card(w))
            self.assertNotIn("Connected to", page_text(w))
            self.assertNotIn("SOCKS5", page_text(w))
            self.assertEqual(self.profile.proxy_settings(), before)
            self.assertEqual(w.invoke("vpn_status")[1], {"connected": False, "connection_id": None})
            self.assertTrue(any(l.startswith("[连接] 节点无法连接: ") for l in w.errors), w.tail())
            # The button is there for another try.
            self.assertIn("Smart match", self.card(w))

    def test_a_node_that_dies_while_connected_shows_on_the_card(self):
        self.serve_node()
        before = self.profile.proxy_settings()
        with self.window() as w:
            self.enter_home(w)
            press(w, "Smart match")
            wait_text(w, "Connected to Test node", timeout=40)
            self.assertTrue(self.points_at_us())
            self.node.close()
            self.node = None
            died = time.time()
            said = "Test node is not answering"
            took = wait_until(lambda: said in self.card(w), 15, step=0.2)
            self.assertIsNotNone(took, self.card(w) + "\n" + w.tail())
            self.assertLess(time.time() - died, 10)
            self.assertTrue(self.card_says_within_first_screen(w, said), self.card(w))
            # The user chose to be connected: the tunnel and the proxy stay until they act.
            self.assertTrue(self.points_at_us())
            self.assertIn("Reconnect", self.card(w))
            self.assertIn("Another node", self.card(w))
            press(w, "Disconnect")
            wait_text(w, "Disconnected", timeout=30)
            self.assertEqual(self.profile.proxy_settings(), before)

    def test_a_stalled_backend_is_said_within_fifteen_seconds_and_connect_works_again(self):
        self.serve_node()
        with self.window() as w:
            self.enter_home(w)
            backend.configure(dict(self.behaviour, stall=True))
            press(w, "Smart match")
            pressed = time.time()
            said = "Cannot reach the service right now. Please try again later."
            took = wait_until(lambda: said in self.card(w), 20, step=0.2)
            self.assertIsNotNone(took, self.card(w) + "\n" + w.tail())
            self.assertLess(time.time() - pressed, 15)
            self.assertTrue(self.card_says_within_first_screen(w, said), self.card(w))
            self.assertNotIn("Processing", self.card(w))
            self.assertNotIn("Network error", page_text(w))
            # The service answers again: the same button connects.
            backend.configure(self.behaviour)
            press(w, "Smart match")
            wait_text(w, "Connected to Test node", timeout=40)
            self.assertTrue(self.points_at_us())

    def test_closing_while_backend_calls_wait_cleans_up_at_once(self):
        backend.configure({"stall": True})
        with self.window() as w:
            # More calls than the client has workers: each holds one until it gives up, 12 s
            # after it was asked.
            w.eval("for (let i = 0; i < 32; i++) window.quorvane.invoke('get_packages')"
                   "  .catch(() => {});")
            # The bridge keeps the page's order: once greet is answered, every call above has
            # reached the client.
            self.assertTrue(w.invoke("greet", {"name": "close"})[0])
            closed = time.monotonic()
            w.close()
            self.assertEqual(w.wait_exit(), 0)
            took = time.monotonic() - closed
            out = w.output()
        self.assertEqual(out.count("VPN cleanup completed successfully"), 1, out)
        self.assertLess(took, 8, "the clean-up waited for the stalled calls")

    def test_a_second_start_shows_the_first_window_and_leaves_its_tunnel(self):
        self.serve_node()
        with self.window() as first:
            self.enter_home(first)
            press(first, "Smart match")
            wait_text(first, "Connected to Test node", timeout=40)
            core_before = core.pids()
            second = self.window()
            self.assertEqual(second.wait_exit(30), 0, second.tail())
            self.assertIn("QuorvaneVPN 已在运行，已显示它的窗口", second.output())
            self.assertNotIn("Executing VPN cleanup on window close...", second.output())
            self.assertIsNotNone(first.wait_line("[启动] 又一次启动请求显示窗口", timeout=10),
                                 first.tail())
            ok, status = first.invoke("vpn_status")
            self.assertEqual((ok, status["connected"]), (True, True))
            self.assertEqual(core.pids(), core_before)
            self.assertTrue(self.points_at_us())
            # Without a session bus the user's lock decides: the first one's lock holds too.
            bare = Window(self.profile, env=dict(QV_TEST_BACKEND_URL=backend.url,
                                                 QV_TEST_CORE_PROGRAM=core.path,
                                                 DBUS_SESSION_BUS_ADDRESS="disabled:"))
            self.assertEqual(bare.wait_exit(30), 0, bare.tail())
            self.assertIn("QuorvaneVPN 已在本用户的另一处运行，本次启动结束", bare.errors)
            self.assertEqual(first.invoke("vpn_status")[1]["connected"], True)
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait_exit(), 0)
        self.assertFalse(self.points_at_us())


if __name__ == "__main__":
    unittest.main()
