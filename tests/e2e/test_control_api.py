import json
import re
import subprocess
import unittest

from harness import BIN, Core, curl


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


if __name__ == "__main__":
    unittest.main()
