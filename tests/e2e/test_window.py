"""The QuorvaneVPN window as a user runs it: its page and bridge, closing it, and the signals of a
logout or a kill, through window_harness."""

import signal
import unittest

from window_harness import Display, Profile, Window

CLEANUP_DONE = "VPN cleanup completed successfully"


def setUpModule():
    global display
    display = Display()


def tearDownModule():
    display.close()


class Window_(unittest.TestCase):
    def setUp(self):
        self.profile = Profile(display)

    def tearDown(self):
        self.profile.close()

    def test_bridge_and_close_button(self):
        with Window(self.profile) as w:
            self.assertEqual(w.invoke("greet", {"name": "Xvfb"}),
                             (True, "Hello, Xvfb! You've been greeted from C++!"))
            self.assertEqual(w.invoke("no_such_command"), (False, "Command no_such_command not found"))
            w.close()
            self.assertEqual(w.wait_exit(), 0)
            out = w.output()
        self.assertEqual(out.count("Window close requested, cleaning up VPN..."), 1, out)
        self.assertEqual(out.count(CLEANUP_DONE), 1, out)

    def test_termination_signals_clean_up_once(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name), Window(self.profile) as w:
                w.signal(sig)
                w.signal(sig)  # a second one while the first is handled changes nothing
                self.assertEqual(w.wait_exit(), 0)
                out = w.output()
                self.assertEqual(out.count(CLEANUP_DONE), 1, out)
                self.assertLess(out.index("Executing VPN cleanup on window close..."),
                                out.index(CLEANUP_DONE))


if __name__ == "__main__":
    unittest.main()
