"""Only the user zarvex-client runs as may use its control API and its SOCKS5 port."""

import json
import subprocess
import unittest

from harness import (Core, HttpOrigin, Node, as_other_user, cannot_switch_users,
                     exchange_as_other_user, free_port)

TOKEN = "same-user-token"
class SameUserOnly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = cannot_switch_users()
        if why:
            raise unittest.SkipTest(why)
        cls.node = Node(TOKEN, transports=("tcp",))
        cls.origin = HttpOrigin(size=64 * 1024)
        cls.core = Core().wait_ready()
        cls.socks = free_port()
        cfg = {"log_level": "info", "client": {"socks5_port": cls.socks, "token": TOKEN,
                                               "server_addr": cls.node.addr["tcp"],
                                               "protocol": "tcp", "fakedns": False}}
        status, reply = cls.core.envelope("POST", "/api/v1/client/start", {"config": cfg})
        assert status == 200, reply

    @classmethod
    def tearDownClass(cls):
        cls.core.stop()
        cls.node.close()
        cls.origin.close()

    def test_control_api_answers_403_to_another_user(self):
        for method, path in (("GET", "/api/v1/health"), ("POST", "/api/v1/client/stop"),
                             ("GET", "/api/v1/client/config")):
            with self.subTest(path=path):
                out = as_other_user("curl", "-sS", "-o", "-", "-w", "\n%{http_code}", "-X", method,
                                    f"{self.core.url}{path}")
                body, _, code = out.stdout.rpartition("\n")
                self.assertEqual(code, "403", out)
                self.assertEqual(json.loads(body), {"success": False,
                                                    "message": "Forbidden: caller runs as another user"})
        # The refused stop did nothing: the owner still sees the tunnel client running.
        status, reply = self.core.envelope("GET", "/api/v1/client/status")
        self.assertEqual((status, reply["data"]), (200, {"running": True}))

    def test_socks5_closes_at_once_for_another_user(self):
        got, seconds = exchange_as_other_user(self.socks, b"\x05\x01\x00")
        self.assertEqual(got, b"", "no method choice, no reply: just the end")
        self.assertLess(seconds, 2)
        # A real client as that user fails too.
        url = f"http://localhost:{self.origin.port}/from-another-user"
        refused = as_other_user("curl", "-sS", "--max-time", "10", "--socks5-hostname",
                                f"127.0.0.1:{self.socks}", url)
        self.assertNotEqual(refused.returncode, 0)
        self.assertNotIn("/from-another-user", self.origin.hits)

    def test_owner_still_served(self):
        status, reply = self.core.envelope("GET", "/api/v1/health")
        self.assertEqual((status, reply["success"]), (200, True))
        out = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                              f"127.0.0.1:{self.socks}",
                              f"http://localhost:{self.origin.port}/sized"],
                             capture_output=True, timeout=40)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, self.origin.body)


if __name__ == "__main__":
    unittest.main()
