import json
import re
import socket
import subprocess
import time
import unittest

from harness import BIN, Core, curl, free_port


def exchange(port, request, timeout=10):
    """Sends request as it is and gives everything that came back before the end."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        got = b""
        try:
            while chunk := s.recv(65536):
                got += chunk
        except ConnectionResetError:
            pass
        return got


class ControlApi(unittest.TestCase):
    def test_health_body_byte_for_byte(self):
        with Core() as core:
            status, head, body = core.call("GET", "/api/v1/health")
            self.assertEqual(status, 200)
            self.assertIn("Content-Type: application/json", head)
            self.assertRegex(
                body.decode(),
                r'^\{"success":true,"message":"OK","data":\{"status":"healthy","timestamp":\d+\}\}\n$')

    def test_method_and_path_checks(self):
        with Core() as core:
            cases = [
                ("POST", "/api/v1/health", 405, b"Method not allowed\n"),
                ("GET", "/api/v1/client/start", 405, b"Method not allowed\n"),
                ("GET", "/api/v1/health/", 404, b"404 page not found\n"),
                ("GET", "/api/v1/nothing", 404, b"404 page not found\n"),
            ]
            for method, path, want_status, want_body in cases:
                with self.subTest(method=method, path=path):
                    status, head, body = core.call(method, path)
                    self.assertEqual(status, want_status)
                    self.assertEqual(body, want_body)
                    self.assertIn("text/plain", head)
            status, _, _ = curl("-I", core.url + "/api/v1/health", timeout=5)
            self.assertEqual(status, 405)

    def test_foreign_callers_refused(self):
        with Core() as core:
            for header in ("Origin: http://example.com", f"Host: evil.example:{core.port}",
                           "Host: 127.0.0.1:1"):
                with self.subTest(header=header):
                    status, _, body = core.call("GET", "/api/v1/health", headers=[header])
                    self.assertEqual(status, 403)
                    self.assertFalse(json.loads(body)["success"])
            for host in (f"localhost:{core.port}", f"[::1]:{core.port}"):
                status, _, _ = core.call("GET", "/api/v1/health", headers=[f"Host: {host}"])
                self.assertEqual(status, 200)

    def test_second_instance_on_same_port_exits_1(self):
        with Core() as first:
            second = Core(port=first.port)
            out, err = (s.decode() for s in second.proc.communicate(timeout=10))
            self.assertEqual(second.proc.returncode, 1)
            self.assertIn(f"Zarvex API 服务器正在运行在 http://localhost:{first.port}", out)
            self.assertRegex(err, r"^启动 HTTP 服务器失败: .*address already in use\n$")

    def test_bad_option_exits_2_and_help_0(self):
        for args, code in ((["-bogus"], 2), (["-port", "abc"], 2), (["-h"], 0), (["-help"], 0)):
            with self.subTest(args=args):
                p = subprocess.run([BIN] + args, capture_output=True, timeout=10)
                self.assertEqual(p.returncode, code)
                self.assertIn("API 服务端口 (default 35229)", p.stderr.decode())

    def test_sigint_prints_shutdown_lines_and_exits_0(self):
        with Core() as core:
            code, out, _ = core.stop()
            self.assertEqual(code, 0)
            lines = out.splitlines()
            self.assertEqual(lines[0], f"启动 Zarvex API 服务器在端口 {core.port}...")
            self.assertIn("  - GET  /api/v1/health          - 健康检查", lines)
            self.assertEqual(lines[-3:], ["", "正在停止 API 服务器...", "API 服务器已停止"])
            self.assertIsNotNone(re.search(r"\n\n按 Ctrl\+C 停止...\n", out))


class ClientRoutes(unittest.TestCase):
    def config(self, socks):
        return {"config": {"log_level": "info", "client": {
            "socks5_port": socks, "server_addr": "127.0.0.1:9", "token": "secret-token",
            "protocol": "tcp", "fakedns": False, "encrypt": True}}}

    def test_lifecycle(self):
        with Core() as core:
            socks = free_port()
            self.assertEqual(core.envelope("POST", "/api/v1/client/stop"),
                             (200, {"success": False, "message": "No Zarvex client is running"}))
            self.assertEqual(core.envelope("POST", "/api/v1/client/restart")[1]["message"],
                             "No Zarvex client is running")
            self.assertEqual(core.envelope("GET", "/api/v1/client/config")[1]["success"], False)
            status, body = core.envelope("GET", "/api/v1/client/status")
            self.assertEqual(body, {"success": True, "message": "Status retrieved successfully",
                                    "data": {"running": False}})

            began = time.time()
            status, raw_head, raw = core.call("POST", "/api/v1/client/start", self.config(socks))
            self.assertGreaterEqual(time.time() - began, 2.0)
            self.assertEqual(status, 200)
            self.assertEqual(raw.decode(), '{"success":true,"message":"Zarvex client started '
                             'successfully","data":{"server_addr":"127.0.0.1:9","socks5_port":'
                             f'{socks}}}}}\n')
            self.assertEqual(core.envelope("GET", "/api/v1/client/status")[1]["data"],
                             {"running": True})
            self.assertEqual(core.envelope("POST", "/api/v1/client/start", self.config(socks)),
                             (409, {"success": False, "message": "Zarvex client is already running"}))

            _, view = core.envelope("GET", "/api/v1/client/config")
            client = view["data"]["client"]
            self.assertNotIn("token", client)
            self.assertTrue(client["encrypt"])
            self.assertEqual(client["fakedns"], False)
            self.assertEqual(list(view["data"]), ["client", "log_level"])

            began = time.time()
            status, body = core.envelope("POST", "/api/v1/client/restart")
            self.assertGreaterEqual(time.time() - began, 2.5)
            self.assertEqual(body["message"], "Zarvex client restarted successfully")
            self.assertEqual(body["data"], {"server_addr": "127.0.0.1:9", "socks5_port": socks})

            self.assertEqual(core.envelope("POST", "/api/v1/client/stop"),
                             (200, {"success": True, "message": "Zarvex client stopped successfully"}))
            # The SOCKS5 port is free again.
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("127.0.0.1", socks))

            code, out, _ = core.stop()
            self.assertEqual(code, 0)
            self.assertNotIn("secret-token", out)

    def test_bad_bodies(self):
        def client(**fields):
            c = {"socks5_port": free_port(), "server_addr": "127.0.0.1:9", "protocol": "tcp",
                 "fakedns": False}
            c.update(fields)
            return json.dumps({"config": {"client": c}})

        with Core() as core:
            cases = [
                ("", 400, "Invalid request body: EOF"),
                ("not json", 400, "Invalid request body: "),
                ("[]", 400, "Invalid request body: "),
                ("{}", 400, "Invalid config JSON: "),
                ('{"config":{"client":{"speed_limit":-1}}}', 400, "Invalid config JSON: "),
                ('{"config":{"client":{"socks5_port":"1"}}}', 400, "Invalid config JSON: "),
                # Each of these used to answer "started successfully" with nothing that works.
                ('{"config":null}', 400, "Invalid config JSON: config is null"),
                ('{"config":{}}', 400, 'Invalid config: client.protocol "" is none of '),
                (client() + " xyz", 400, "Invalid request body: "),
                (client(protocol="gopher"), 400,
                 'Invalid config: client.protocol "gopher" is none of tcp, ws, h2c, kcp, quic'),
                (client(server_addr="node\0.evil:443"), 400,
                 'Invalid config: client.server_addr "node\\x00.evil:443" has a blank or a '
                 "control character in its host"),
                (client(server_addr=":443"), 400,
                 'Invalid config: client.server_addr ":443" has no host'),
                (client(server_addr="node.example"), 400,
                 'Invalid config: client.server_addr "node.example" is not host:port'),
                (client(server_addr="node.example:70000"), 400,
                 'Invalid config: client.server_addr "node.example:70000" has no port'),
            ]
            for body, want_status, want_prefix in cases:
                with self.subTest(body=body):
                    status, reply = core.envelope("POST", "/api/v1/client/start", body)
                    self.assertEqual(status, want_status)
                    self.assertFalse(reply["success"])
                    self.assertTrue(reply["message"].startswith(want_prefix), reply["message"])
                    self.assertNotIn("data", reply)
            # Nothing started; the same configuration without the fault does.
            self.assertEqual(core.envelope("GET", "/api/v1/client/status")[1]["data"],
                             {"running": False})
            self.assertEqual(core.envelope("POST", "/api/v1/client/start", client())[0], 200)

    def test_oversized_requests_get_their_status(self):
        with Core() as core:
            host = f"Host: 127.0.0.1:{core.port}\r\n".encode()
            # Refused on its head: the body is never sent.
            got = exchange(core.port, b"POST /api/v1/client/start HTTP/1.1\r\n" + host +
                           b"Content-Length: 1048577\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 413 "), got)
            self.assertTrue(got.endswith(b'{"success":false,"message":"Request body too large '
                                         b'(at most 1048576 bytes)"}\n'), got)
            got = exchange(core.port, b"GET /api/v1/health HTTP/1.1\r\n" + host +
                           b"X-Filler: " + b"f" * 9000 + b"\r\n\r\n")
            self.assertTrue(got.startswith(b"HTTP/1.1 431 "), got)
            self.assertIn(b'"Request header fields too large"', got)
            # A start configuration padded to the limit is still read.
            body = b" " * (1048576 - 15) + b'{"config":null}'
            got = exchange(core.port, b"POST /api/v1/client/start HTTP/1.1\r\n" + host +
                           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            self.assertIn(b"config is null", got)

    def test_idle_connections_make_room_at_the_cap(self):
        with Core() as core:
            idle = [socket.create_connection(("127.0.0.1", core.port)) for _ in range(80)]
            try:
                # Each newcomer past 64 pushed out the one idle longest; a request still gets in.
                status, _, _ = core.call("GET", "/api/v1/health", timeout=10)
                self.assertEqual(status, 200)
                ended = 0
                for s in idle[:20]:  # well within the 30 s any request may take
                    s.settimeout(1)
                    try:
                        ended += s.recv(1) == b""
                    except (socket.timeout, ConnectionResetError):
                        pass
                self.assertGreaterEqual(ended, 16)
                for s in idle[-40:]:  # the newest stay served
                    s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                              b"Connection: close\r\n\r\n" % core.port)
                    s.settimeout(10)
                    self.assertTrue(s.recv(12).startswith(b"HTTP/1.1 200"))
            finally:
                for s in idle:
                    s.close()

    def test_socks5_port_taken(self):
        with Core() as core, socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            taken = holder.getsockname()[1]
            status, reply = core.envelope("POST", "/api/v1/client/start", self.config(taken))
            self.assertEqual(status, 500)
            self.assertEqual(reply["message"],
                             f"Failed to start Zarvex client: socks5_port {taken} is already in use")
            self.assertEqual(core.envelope("GET", "/api/v1/client/status")[1]["data"],
                             {"running": False})
            status, _ = core.envelope("POST", "/api/v1/client/start", self.config(free_port()))
            self.assertEqual(status, 200)

    def test_failed_start_leaves_no_fake_dns_behind(self):
        with Core() as core:
            dns = free_port(socket.SOCK_DGRAM)
            cfg = self.config(-5)
            cfg["config"]["client"]["fakedns"] = {"enabled": True, "listen_port": dns}
            status, reply = core.envelope("POST", "/api/v1/client/start", cfg)
            self.assertEqual(status, 500)
            self.assertTrue(reply["message"].startswith(
                "Failed to start Zarvex client: 启动 SOCKS5 服务器失败: "), reply["message"])
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", dns))

    def test_interrupt_stops_the_running_client(self):
        with Core() as core:
            core.envelope("POST", "/api/v1/client/start", self.config(free_port()))
            code, out, _ = core.stop()
            self.assertEqual(code, 0)
            tail = out.splitlines()
            i = tail.index("正在停止 API 服务器...")
            self.assertIn("正在停止 Zarvex 客户端...", tail[i + 1:])
            self.assertEqual(tail[-1], "API 服务器已停止")


if __name__ == "__main__":
    unittest.main()
