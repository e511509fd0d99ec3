"""Only the user zarvex-client runs as may use its control API, its SOCKS5 port and its UDP
relay."""

import json
import socket
import subprocess
import time
import unittest

from harness import (Core, HttpOrigin, Node, UdpEcho, as_other_user, cannot_switch_users,
                     exchange_as_other_user, free_port, socks5_udp_associate,
                     socks5_udp_datagram, socks5_udp_payload)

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
                                               "protocol": "tcp", "fakedns": False,
                                               "enable_udp": True}}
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

    def running(self):
        status, reply = self.core.envelope("GET", "/api/v1/client/status")
        return status == 200 and reply["data"]["running"]

    def test_control_api_refuses_another_user_before_reading_the_body(self):
        # Only the head is sent: the refusal must come without the 4 MiB announced.
        head = (f"POST /api/v1/client/stop HTTP/1.1\r\nHost: 127.0.0.1:{self.core.port}\r\n"
                "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n")
        got, seconds = exchange_as_other_user(self.core.port, head.encode())
        self.assertTrue(got.startswith(b"HTTP/1.1 403 Forbidden\r\n"), got)
        self.assertTrue(got.endswith(b'{"success":false,"message":"Forbidden: caller runs as '
                                     b'another user"}\n'), got)
        self.assertLess(seconds, 2)
        self.assertTrue(self.running())

    def test_core_memory_stays_flat_under_another_users_large_bodies(self):
        def peak_kib():
            with open(f"/proc/{self.core.proc.pid}/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))

        before = peak_kib()
        # 100 connections at once, each sending a 4 MiB body as fast as it is taken.
        out = as_other_user("/usr/bin/python3", "-c", _FLOOD, str(self.core.port), "100",
                            str(4 << 20))
        self.assertEqual(out.returncode, 0, out.stderr)
        refused, total = map(int, out.stdout.split())
        self.assertEqual(total, 100)
        self.assertGreaterEqual(refused, 90, out.stdout)  # a reset may overtake a 403
        grown_mib = (peak_kib() - before) / 1024
        print(f"core's peak resident size grew {grown_mib:.1f} MiB under 100 x 4 MiB bodies")
        # Reading them would take 400 MiB; a few MiB of buffers is all a refusal may cost.
        self.assertLess(grown_mib, 32)
        self.assertTrue(self.running())

    def test_a_request_sent_and_closed_at_once_is_refused(self):
        # The closed socket lingers without an owner; the kernel may print it as root's.
        request = (f"POST /api/v1/client/stop HTTP/1.1\r\nHost: 127.0.0.1:{self.core.port}\r\n"
                   "Content-Length: 0\r\n\r\n")
        out = as_other_user("/usr/bin/python3", "-c", _SEND_AND_CLOSE, str(self.core.port),
                            request, "20")
        self.assertEqual(out.returncode, 0, out.stderr)
        time.sleep(0.5)
        self.assertTrue(self.running())

    def test_udp_relay_ignores_another_users_datagrams_and_sends_them_none_of_ours(self):
        echo = UdpEcho()
        ctl, relay = socks5_udp_associate(self.socks)
        try:
            # Another user reads the relay's port (as /proc/net/udp shows it to anyone) and
            # sends first, and keeps sending and listening while the owner uses the relay.
            stranger = as_other_user(
                "/usr/bin/python3", "-c", _UDP_STRANGER, str(relay[1]),
                socks5_udp_datagram("127.0.0.1", echo.port, b"stranger").hex(), "4",
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(stranger.stdout.readline().strip(), "sending")
            time.sleep(0.5)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(10)
                for i in range(3):
                    u.sendto(socks5_udp_datagram("127.0.0.1", echo.port, b"mine%d" % i), relay)
                    data, _ = u.recvfrom(65535)
                    self.assertEqual(socks5_udp_payload(data), b"echo:mine%d" % i)
                    time.sleep(0.3)
            out, err = stranger.communicate(timeout=30)
            self.assertEqual(stranger.returncode, 0, err)
            self.assertEqual(out.strip(), "nothing", "the other user heard our answers")
            self.assertNotIn(b"stranger", b" ".join(echo.seen))
        finally:
            ctl.close()
            echo.close()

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


# As another user: opens argv[2] connections to 127.0.0.1:argv[1] at once, each sending a
# request with a body of argv[3] bytes; prints how many were answered 403, and how many there were.
_FLOOD = r"""
import socket, sys, threading
port, count, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
head = (f"POST /api/v1/client/start HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
        f"Content-Length: {size}\r\n\r\n").encode()
body = b"x" * size
refused = []
def one():
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(head)
        try:
            s.sendall(body)
        except OSError:
            pass
        try:
            refused.append(s.recv(4096).startswith(b"HTTP/1.1 403 "))
        except OSError:
            refused.append(False)
        s.close()
    except OSError:
        refused.append(False)
threads = [threading.Thread(target=one) for _ in range(count)]
for t in threads: t.start()
for t in threads: t.join(60)
print(sum(refused), len(refused))
"""

# As another user: sends argv[2] to 127.0.0.1:argv[1] and closes at once, argv[3] times.
_SEND_AND_CLOSE = r"""
import socket, sys
for _ in range(int(sys.argv[3])):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
    s.sendall(sys.argv[2].encode())
    s.close()
"""

# As another user: sends the datagram argv[2] (hex) to the relay on port argv[1] every 0.1 s for
# argv[3] seconds, listening all the while; prints what came back, or "nothing".
_UDP_STRANGER = r"""
import socket, sys, time
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
u.settimeout(0.1)
datagram, heard = bytes.fromhex(sys.argv[2]), []
print("sending", flush=True)
end = time.time() + float(sys.argv[3])
while time.time() < end:
    u.sendto(datagram, ("127.0.0.1", int(sys.argv[1])))
    try:
        heard.append(u.recv(65535).hex())
    except socket.timeout:
        pass
print(" ".join(heard) or "nothing")
"""


if __name__ == "__main__":
    unittest.main()
