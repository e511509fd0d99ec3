"""The window's bridge serves our own page alone: the window does not leave it, links elsewhere
open in the browser, and a page from elsewhere, should one be shown all the same, finds no way
to call a command; through window_harness."""

import json
import os
import signal
import time
import unittest

from harness import TcpServer
from window_harness import Display, Profile, Window, wait_until

OUR_PAGE = "quorvane://localhost/index.html"
GREETING = (True, "Hello, x! You've been greeted from C++!")

# What a page from elsewhere would try first: the bridge and the client's message handler.
FOREIGN_PAGE = b"""<!doctype html><title>elsewhere</title><script>
const handlers = window.webkit && window.webkit.messageHandlers;
document.title = JSON.stringify({bridge: typeof window.quorvane,
                                 handler: typeof (handlers && handlers.quorvane)});
</script>"""


class Site(TcpServer):
    """A web site elsewhere, on loopback: it answers every request with FOREIGN_PAGE and keeps
    the paths asked for."""

    def __init__(self):
        self.hits = []
        super().__init__()

    def serve(self, c):
        with c:
            c.settimeout(10)
            head = b""
            try:
                while b"\r\n\r\n" not in head:
                    chunk = c.recv(4096)
                    if not chunk:
                        return
                    head += chunk
                self.hits.append(head.split(b" ", 2)[1].decode())
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                          b"%d\r\nConnection: close\r\n\r\n" % len(FOREIGN_PAGE) + FOREIGN_PAGE)
            except OSError:
                pass

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


def setUpModule():
    global display, site
    display = Display()
    site = Site()


def tearDownModule():
    site.close()
    display.close()


class Bridge(unittest.TestCase):
    def setUp(self):
        self.profile = Profile(display)
        site.hits.clear()

    def tearDown(self):
        self.profile.close()

    def test_the_window_shows_our_page_alone(self):
        opened = self.profile.install_standin_browser()
        with Window(self.profile) as w:
            self.assertEqual(w.eval("return location.href"), OUR_PAGE)
            url = site.url("/left")
            for how in ("location.href = url", "location.assign(url)", "window.open(url)",
                        "const f = document.createElement('form'); f.method = 'post';"
                        " f.action = url; document.body.append(f); f.submit()"):
                with self.subTest(how=how):
                    w.eval(f"const url = {json.dumps(url)}; {how};")
            w.request("load", url=site.url("/dropped"))  # as an address dropped on the window
            time.sleep(1)
            self.assertEqual(w.eval("return location.href"), OUR_PAGE)
            self.assertEqual(site.hits, [])

            # A click on a link elsewhere goes to the browser, not into the window.
            clicked = site.url("/clicked")
            w.eval(f"const a = document.createElement('a'); a.href = {json.dumps(clicked)};"
                   " document.body.append(a); a.click(); a.remove();")
            self.assertIsNotNone(wait_until(lambda: os.path.exists(opened + ".pid"), 10),
                                 w.tail())
            with open(opened + ".pid") as f:
                os.kill(int(f.read()), signal.SIGKILL)
            with open(opened) as f:
                self.assertEqual(f.read(), clicked)
            self.assertEqual(w.eval("return location.href"), OUR_PAGE)
            self.assertEqual(site.hits, [])
            self.assertEqual(w.invoke("greet", {"name": "x"}), GREETING)

    def test_a_page_from_elsewhere_cannot_call_a_command(self):
        with Window(self.profile) as w:
            foreign = site.url("/foreign")
            shown = w.request("load", url=foreign, unguarded=True, wait=True)["value"]
            self.assertEqual(shown, foreign)
            # Neither the bridge nor the client's handler is there for it.
            self.assertEqual(json.loads(w.eval("return document.title")),
                             {"bridge": "undefined", "handler": "undefined"})
            tried = w.eval("try { await window.webkit.messageHandlers.quorvane.postMessage("
                           "JSON.stringify({id: 1, cmd: 'greet', args: {name: 'x'}}));"
                           " return 'reached'; } catch (e) { return 'refused'; }")
            self.assertEqual(tried, "refused")
            # Handed the channel our page's half uses, it reaches only itself.
            echoed = w.eval("const {port1, port2} = new MessageChannel();"
                            " window.postMessage('quorvane-bridge', '*', [port2]);"
                            " port1.postMessage(JSON.stringify({id: 1, cmd: 'greet',"
                            " args: {name: 'x'}}));"
                            " return await Promise.race([new Promise((r) => port1.onmessage ="
                            " (e) => r(e.data)), new Promise((r) => setTimeout(() =>"
                            " r('no answer'), 2000))]);")
            self.assertEqual(echoed, "no answer")

            # Our own page, shown again, has its bridge back.
            w.request("load", url=OUR_PAGE)
            self.assertIsNotNone(wait_until(lambda: self.has_bridge(w), 30), w.tail())
            self.assertEqual(w.invoke("greet", {"name": "x"}), GREETING)

    @staticmethod
    def has_bridge(w):
        try:
            return w.eval("return typeof window.quorvane?.invoke === 'function'", timeout=10)
        except (RuntimeError, TimeoutError):
            return False


if __name__ == "__main__":
    unittest.main()
