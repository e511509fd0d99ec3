"""zarvex-client against the Go test node: real curl through the SOCKS5 port."""

import hashlib
import os
import shutil
import socket
import subprocess
import tempfile
import unittest

from harness import (QUIC_CERT, QUIC_KEY, Core, HttpOrigin, Node, TcpServer, UdpEcho,
                     free_port, make_ca_and_cert, socks5_connect, socks5_udp_associate,
                     socks5_udp_datagram, socks5_udp_payload)

TOKEN = "e2e-token"


def setUpModule():
    global origin, echo, node, wss_node, quic_node, tmp, ca
    tmp = tempfile.mkdtemp()
    ca, cert, key = make_ca_and_cert(tmp, "node.test")
    origin = HttpOrigin()
    echo = UdpEcho()
    node = Node(TOKEN, extra=["-resolve", "fake.test=127.0.0.1"])
    wss_node = Node(TOKEN, transports=("wss",), cert=cert, key=key)
    quic_node = Node(TOKEN, transports=("quic",), cert=QUIC_CERT, key=QUIC_KEY)


def tearDownModule():
    for n in (node, wss_node, quic_node):
        n.close()
    origin.close()
    echo.close()
    shutil.rmtree(tmp, ignore_errors=True)


class Tunnel:
    """A zarvex-client with one started tunnel client."""

    def __init__(self, client, env=None, fakedns=False):
        self.socks = free_port()
        self.dns_port = free_port(socket.SOCK_DGRAM)
        self.core = Core(env=env).wait_ready()
        cfg = {"log_level": "debug",
               "client": dict({"socks5_port": self.socks, "token": TOKEN, "encrypt": True,
                               "enable_udp": True,
                               "fakedns": {"enabled": True, "listen_port": self.dns_port}
                               if fakedns else False}, **client)}
        status, self.reply = self.core.envelope("POST", "/api/v1/client/start", {"config": cfg})
        assert status == 200, self.reply

    def curl(self, url, *extra, hostname=True, timeout=60):
        proxy = "--socks5-hostname" if hostname else "--socks5"
        return subprocess.run(["curl", "-sS", "--max-time", str(timeout), proxy,
                               f"127.0.0.1:{self.socks}", *extra, url],
                              capture_output=True, timeout=timeout + 5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.core.stop()


class Transports(unittest.TestCase):
    def fetch_big(self, tunnel, path="/big"):
        out = tunnel.curl(f"http://localhost:{origin.port}{path}")
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), origin.sha)

    def test_body_intact_over_every_transport(self):
        cases = [
            ("tcp", {"protocol": "tcp", "server_addr": node.addr["tcp"]}, node, None),
            ("ws", {"protocol": "ws", "server_addr": node.addr["ws"]}, node, None),
            ("ws via front address", {
                "protocol": "ws", "ws_ip": "127.0.0.1",
                "server_addr": "node.test:" + node.addr["ws"].split(":")[1]}, node, None),
            ("h2c", {"protocol": "h2c", "server_addr": node.addr["h2c"]}, node, None),
            # KCP has no end of stream: the body carries its length.
            ("kcp", {"protocol": "kcp", "server_addr": node.addr["kcp"]}, node, None),
            ("wss via front address", {
                "protocol": "ws", "ws_tls": True, "ws_ip": "127.0.0.1",
                "server_addr": "node.test:" + wss_node.addr["wss"].split(":")[1]},
             wss_node, {"SSL_CERT_FILE": ca}),
            ("quic", {"protocol": "quic", "server_addr": quic_node.addr["quic"]}, quic_node, None),
        ]
        for name, client, peer, env in cases:
            with self.subTest(transport=name), Tunnel(client, env) as t:
                before = len(peer.seen("target tcp localhost:"))
                self.fetch_big(t, "/sized" if name == "kcp" else "/big")
                self.assertGreater(len(peer.seen("target tcp localhost:")), before)

    def test_bytes_both_ways_intact_over_stream_transports(self):
        # Writes of every ws frame length class, each echoed back through the same tunnel; over
        # tcp and h2c the relay moves the megabytes in its large buffers both ways.
        class Echo(TcpServer):
            def serve(self, c):
                with c:
                    while data := c.recv(65536):
                        c.sendall(data)

        import threading
        server = Echo()
        sizes = [1, 125, 126, 65535, 65536, 3 << 20]
        sent = b"".join(os.urandom(n) for n in sizes)
        cases = [
            ("tcp", {"protocol": "tcp", "server_addr": node.addr["tcp"]}, None),
            ("h2c", {"protocol": "h2c", "server_addr": node.addr["h2c"]}, None),
            ("ws", {"protocol": "ws", "server_addr": node.addr["ws"]}, None),
            ("wss", {"protocol": "ws", "ws_tls": True, "ws_ip": "127.0.0.1",
                     "server_addr": "node.test:" + wss_node.addr["wss"].split(":")[1]},
             {"SSL_CERT_FILE": ca}),
        ]
        try:
            for name, client, env in cases:
                with self.subTest(transport=name), Tunnel(client, env) as t:
                    s = socks5_connect(t.socks, "localhost", server.port, timeout=30)
                    with s:
                        writer = threading.Thread(target=s.sendall, args=(sent,))
                        writer.start()
                        got = b""
                        while len(got) < len(sent):
                            chunk = s.recv(1 << 20)
                            if not chunk:
                                break
                            got += chunk
                        writer.join()
                    self.assertEqual(len(got), len(sent))
                    self.assertTrue(got == sent, "echoed bytes differ")
        finally:
            server.close()

    def test_udp_round_trip_through_the_node(self):
        for proto, peer in (("tcp", node), ("kcp", node), ("quic", quic_node)):
            with self.subTest(transport=proto), Tunnel(
                    {"protocol": proto, "server_addr": peer.addr[proto]}) as t:
                ctl, relay = socks5_udp_associate(t.socks)
                with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.settimeout(10)
                    u.sendto(socks5_udp_datagram("127.0.0.1", echo.port, b"ping"), relay)
                    data, _ = u.recvfrom(65535)
                    self.assertEqual(socks5_udp_payload(data), b"echo:ping")


class Routing(unittest.TestCase):
    def test_block_direct_and_proxy_rules(self):
        rules = [{"type": "domain", "match": "blocked.test", "action": "block"},
                 {"type": "domain", "match": "*.direct.test", "action": "direct"},
                 {"type": "domain", "match": "localhost", "action": "direct"}]
        client = {"protocol": "tcp", "server_addr": node.addr["tcp"], "routing": {"rules": rules}}
        with Tunnel(client) as t:
            out = t.curl(f"http://blocked.test:{origin.port}/big")
            self.assertEqual(out.returncode, 97, out.stderr)  # the proxy refused
            before = len(node.seen("target tcp"))
            out = t.curl(f"http://localhost:{origin.port}/big")
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), origin.sha)
            self.assertEqual(len(node.seen("target tcp")), before, "direct went through the node")


class FakeDns(unittest.TestCase):
    def test_fake_address_reaches_the_node_as_its_name(self):
        with Tunnel({"protocol": "tcp", "server_addr": node.addr["tcp"]}, fakedns=True) as t:
            dig = subprocess.run(["dig", "+short", "@127.0.0.1", "-p", str(t.dns_port),
                                  "fake.test", "A"], capture_output=True, text=True, timeout=10)
            fake_ip = dig.stdout.strip()
            self.assertTrue(fake_ip.startswith("198.18."), dig.stdout + dig.stderr)
            out = t.curl(f"http://fake.test:{origin.port}/big",
                         "--resolve", f"fake.test:{origin.port}:{fake_ip}", hostname=False)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(hashlib.sha256(out.stdout).hexdigest(), origin.sha)
            self.assertTrue(node.wait_for(f"target tcp fake.test:{origin.port}"))
            self.assertFalse(node.seen(f"target tcp {fake_ip}"))

    def test_port_53_query_answered_by_the_relay(self):
        import struct
        with Tunnel({"protocol": "tcp", "server_addr": node.addr["tcp"]}, fakedns=True) as t:
            ctl, relay = socks5_udp_associate(t.socks)
            query = struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0)
            query += b"\x04site\x04test\x00" + struct.pack(">HH", 1, 1)
            with ctl, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.settimeout(10)
                u.sendto(socks5_udp_datagram("9.9.9.9", 53, query), relay)
                data, _ = u.recvfrom(65535)
            answer = socks5_udp_payload(data)
            self.assertEqual(answer[:2], b"\x12\x34")
            self.assertEqual(struct.unpack(">H", answer[6:8])[0], 1)  # one answer
            self.assertEqual(answer[-4:-2] if False else answer[-6:-4], b"\x00\x04")
            self.assertEqual(answer[-4], 198)
            self.assertFalse(node.seen("udp dest 9.9.9.9"))


if __name__ == "__main__":
    unittest.main()
