"""Tunnels end when their user is done: after a finished download from a server that keeps
its connections alive, and when the tunnel client stops."""

import socket
import subprocess
import threading
import time
import unittest

from harness import (Core, HttpOrigin, Node, TcpServer, free_port, socks5_connect,
                     wait_until)

TOKEN = "lifetime-token"
HOLD_NAME = "hold.test"


def setUpModule():
    global node, keepalive, hold, drip
    node = Node(TOKEN, transports=("tcp", "ws", "h2c"),
                extra=["-resolve", f"{HOLD_NAME}=127.0.0.1", "-tunnels", "127.0.0.1:0"])
    # Keeps each connection open after its answer, as most servers do.
    keepalive = HttpOrigin(size=256 * 1024, version="HTTP/1.1")
    hold = HoldServer()
    drip = DripServer()


def tearDownModule():
    node.close()
    keepalive.close()
    hold.close()
    drip.close()


class HoldServer(TcpServer):
    """Accepts and says nothing; counts the connections whose peer has not ended yet."""

    def __init__(self):
        self.open = 0
        self.lock = threading.Lock()
        super().__init__()

    def serve(self, c):
        with self.lock:
            self.open += 1
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
        c.close()
        with self.lock:
            self.open -= 1

    def wait_open(self, n, timeout):
        def reached():
            with self.lock:
                return self.open == n
        return wait_until(reached, timeout)


class DripServer(TcpServer):
    """Answers a line with seven pieces a second apart, then ends."""
    PIECES = 7
    ANSWER = b"".join(b"piece %d\n" % i for i in range(PIECES))

    def serve(self, c):
        with c:
            c.makefile("rb").readline()
            for i in range(self.PIECES):
                c.sendall(b"piece %d\n" % i)
                time.sleep(1)


class Tunnel:
    def __init__(self, protocol, rules=None):
        self.socks = free_port()
        self.core = Core().wait_ready()
        client = {"socks5_port": self.socks, "token": TOKEN, "protocol": protocol,
                  "server_addr": node.addr[protocol], "fakedns": False}
        if rules:
            client["routing"] = {"rules": rules}
        status, reply = self.core.envelope("POST", "/api/v1/client/start",
                                           {"config": {"log_level": "info", "client": client}})
        assert status == 200, reply

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.core.stop()


class Lifetimes(unittest.TestCase):
    def test_tunnel_ends_soon_after_a_finished_download(self):
        for protocol in ("tcp", "ws", "h2c"):
            with self.subTest(protocol=protocol), Tunnel(protocol) as t:
                out = subprocess.run(["curl", "-sS", "--max-time", "30", "--socks5-hostname",
                                      f"127.0.0.1:{t.socks}",
                                      f"http://localhost:{keepalive.port}/sized"],
                                     capture_output=True, timeout=40)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, keepalive.body)
                took = node.wait_tunnels_closed(10)
                self.assertIsNotNone(took, f"a tunnel still open at the node after 10 s")
                print(f"{protocol}: tunnel ended {took:.1f} s after the download")

    def test_answer_after_a_half_close_flows_on_past_the_idle_time(self):
        # The tunnel cannot carry the client's end; the target's answer, a piece a second for
        # longer than the idle time, still arrives whole.
        with Tunnel("tcp") as t:
            s = socks5_connect(t.socks, "localhost", drip.port)
            s.sendall(b"go\n")
            s.shutdown(socket.SHUT_WR)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            self.assertEqual(got, DripServer.ANSWER)
            s.close()

    def test_stop_ends_every_live_tunnel_and_direct_connection(self):
        rules = [{"type": "domain", "match": "localhost", "action": "direct"}]
        with Tunnel("tcp", rules) as t:
            conns = [socks5_connect(t.socks, HOLD_NAME, hold.port) for _ in range(3)]
            conns.append(socks5_connect(t.socks, "localhost", hold.port))  # direct
            self.assertIsNotNone(hold.wait_open(4, 5))
            self.assertEqual(node.open_tunnels(), 3)
            began = time.time()
            status, reply = t.core.envelope("POST", "/api/v1/client/stop")
            self.assertEqual((status, reply["success"]), (200, True), reply)
            self.assertIsNotNone(node.wait_tunnels_closed(2), "tunnels open 2 s after the stop")
            self.assertIsNotNone(hold.wait_open(0, 2), "direct connection open after the stop")
            print(f"stop: everything ended {time.time() - began:.2f} s after the request")
            for c in conns:  # the local side sees the end too
                c.settimeout(2)
                try:
                    got = c.recv(1)
                except ConnectionResetError:
                    got = b""
                self.assertEqual(got, b"")
                c.close()


if __name__ == "__main__":
    unittest.main()
