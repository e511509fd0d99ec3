"""The desktop client's core supervisor, tunnel commands and local HTTP proxy, driven through
qv_vpn_probe, against the built zarvex-client, the Go test node and local origins."""

import http.client
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import (BIN, NOBODY, HttpOrigin, Node, as_other_user, cannot_switch_users, curl,
                     exchange_as_other_user, free_port, make_ca_and_cert, wait_until)

PROBE = os.environ.get("QV_VPN_PROBE", "build/tests/e2e/qv_vpn_probe")
TOOLS = os.environ.get("QV_WINDOWS_TOOLS_DIR", "build/windows-tools")
TOKEN = "vpn-e2e-token"
KEY = r"HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings"


def setUpModule():
    global work, origin, site_a, site_b, node, tls_port, tls_server, core_program
    work = tempfile.mkdtemp(prefix="qv-vpn-e2e-")
    origin = HttpOrigin(size=256 * 1024)
    # Two sites that keep their connections: a browser reuses one proxy connection for both.
    site_a = HttpOrigin(size=64 * 1024, version="HTTP/1.1")
    site_b = HttpOrigin(size=48 * 1024, version="HTTP/1.1")
    _, cert, key = make_ca_and_cert(work, "tls.test")
    site = os.path.join(work, "site")
    os.mkdir(site)
    with open(os.path.join(site, "hello.txt"), "w") as f:
        f.write("hello through the tunnel\n")
    tls_port = free_port()
    tls_server = subprocess.Popen(
        ["openssl", "s_server", "-quiet", "-accept", f"127.0.0.1:{tls_port}", "-cert", cert,
         "-key", key, "-WWW"], cwd=site, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    node = Node(TOKEN, transports=("tcp", "ws"),
                extra=["-resolve", "origin.test=127.0.0.1", "-resolve", "tls.test=127.0.0.1",
                       "-resolve", "site-b.test=127.0.0.1"])
    # A copy of this run's own: a restart ends every process of ours running that program, and
    # must never touch another run's core.
    core_program = os.path.join(work, "zarvex-client")
    shutil.copy(BIN, core_program)


def end_cores():
    """The last core started keeps running, as it does after the client exits: end it by id."""
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/exe") == core_program:
                os.kill(int(pid), 9)
        except OSError:
            pass


def tearDownModule():
    node.close()
    for site in (origin, site_a, site_b):
        site.close()
    tls_server.kill()
    tls_server.wait()
    end_cores()
    shutil.rmtree(work, ignore_errors=True)


class Probe:
    """qv_vpn_probe on ports of its own, with a registry file of its own."""

    def __init__(self, api_port=None):
        self.api_port, self.socks_port, self.http_port = free_port(), free_port(), free_port()
        self.api_port = api_port or self.api_port
        self.registry = os.path.join(work, f"registry-{self.api_port}")
        self.proc = subprocess.Popen(
            [PROBE, "--api-port", str(self.api_port), "--program", core_program,
             "--core-record", os.path.join(work, "core-process"),
             "--socks-port", str(self.socks_port),
             "--http-port", str(self.http_port)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, QV_REGISTRY_FILE=self.registry))
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, sink):
        for line in stream:
            sink(line.rstrip("\n"))

    def call(self, line, timeout=60):
        """(ok, value or error text, the log lines printed before the result)."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        log = []
        deadline = time.time() + timeout
        while True:
            item = self.lines.get(timeout=max(0.1, deadline - time.time()))
            if item.startswith("@@result ok "):
                return True, json.loads(item[len("@@result ok "):]), log
            if item.startswith("@@result error "):
                return False, item[len("@@result error "):], log
            log.append(item)

    def reg(self, name):
        out = subprocess.run([os.path.join(TOOLS, "reg"), "query", KEY, "/v", name],
                             capture_output=True, text=True,
                             env=dict(os.environ, QV_REGISTRY_FILE=self.registry))
        for line in out.stdout.splitlines():
            parts = line.split()
            if len(parts) > 2 and parts[0] == name:
                return " ".join(parts[2:])
        return None

    def set_reg(self, name, kind, data):
        subprocess.run([os.path.join(TOOLS, "reg"), "add", KEY, "/v", name, "/t", kind, "/d",
                        data, "/f"], check=True, capture_output=True,
                       env=dict(os.environ, QV_REGISTRY_FILE=self.registry))

    def close(self):
        try:
            self.call("stop", timeout=20)
        except Exception:
            pass
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


def readlink(path):
    try:
        return os.readlink(path)
    except OSError:
        return None


def tcp_node(mode="smart2"):
    host, port = node.addr["tcp"].rsplit(":", 1)
    return {"domain": host, "port": port, "group_name": "test", "agent_protocol": "tcp",
            "user_token": TOKEN, "smart_mode": mode}


# Answers health checks on the control port as a core would, and prints every request line.
FAKE_CORE = r"""
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def answer(self):
        print(self.command, self.path, flush=True)
        body = b'{"success":true,"message":"ok","data":{"running":false}}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = answer
    def log_message(self, *a):
        pass
server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
server.serve_forever()
"""


class Supervisor(unittest.TestCase):
    def setUp(self):
        self.probe = Probe()

    def tearDown(self):
        self.probe.close()

    def test_restart_health_status_and_stop(self):
        p = self.probe
        ok, err, _ = p.call("health")
        self.assertFalse(ok)
        self.assertIn('"code":"API_HEALTH_CHECK_FAILED","message":"health request failed: ', err)
        ok, _, log = p.call("restart")
        self.assertTrue(ok)
        self.assertIn(f"Zarvex API 服务已启动，端口: {p.api_port}", log)
        self.assertEqual(p.call("health")[:2], (True, None))
        self.assertEqual(p.call("status")[:2], (True, False))
        self.assertEqual(p.call("vpn-status")[:2],
                         (True, {"connected": False, "connection_id": None}))
        ok, _, log = p.call("stop")
        self.assertTrue(ok)
        self.assertNotIn("VPN 客户端已停止", log)
        self.assertIn("VPN 连接已断开", log)
        # Every restart ends the core before it: a process of ours running our program.
        ok, _, log = p.call("restart")
        self.assertTrue(ok)
        self.assertTrue(any(l.startswith("发现残留的 zarvex 进程: PID=") for l in log), log)
        self.assertIn("清理了 1 个残留的 zarvex 进程", log)

    def test_speed_commands_against_the_node(self):
        p = self.probe
        # ensure starts the core when it does not answer
        ok, value, _ = p.call("speed-fastest")
        self.assertTrue(ok)
        self.assertEqual(value["success"], False)
        self.assertEqual(value["message"], "No speed test results available")
        check = f"http://origin.test:{origin.port}/204"
        ok, value, log = p.call("speed-test " + json.dumps(
            {"id": "n1", "server_addr": node.addr["tcp"], "token": TOKEN, "protocol": "TCP",
             "test_url": check, "timeout": 10}))
        self.assertTrue(ok, value)
        self.assertTrue(value["success"], value)
        self.assertTrue(value["data"]["success"], value)
        self.assertTrue(any(l.startswith("[单一测速] 返回结果: {") for l in log))
        ok, value, _ = p.call("speed-test " + json.dumps({"server_addr": node.addr["tcp"]}))
        self.assertTrue(ok)
        self.assertEqual((value["success"], value["message"]), (False, "id is required"))
        dead = f"127.0.0.1:{free_port()}"
        ok, value, _ = p.call("speed-batch " + json.dumps(
            {"servers": [{"id": "good", "server_addr": node.addr["tcp"], "token": TOKEN,
                          "test_url": check},
                         {"id": "dead", "server_addr": dead, "token": TOKEN, "test_url": check}],
             "timeout": 3}))
        self.assertTrue(ok, value)
        self.assertEqual(sorted(value["data"]), ["dead", "good"])
        self.assertFalse(value["data"]["dead"]["success"], value)
        # The core takes no check address per element: the batch times with its own default.
        ok, value, _ = p.call("speed-fastest")
        self.assertEqual(value["data"]["server_addr"], "n1")

    def test_cleanup_on_window_close_without_a_core(self):
        ok, _, log = self.probe.call("cleanup-window")
        self.assertTrue(ok)
        self.assertEqual(log[0], "Executing VPN cleanup on window close...")
        self.assertEqual(log[1], "VPN not connected, skipping VPN disconnect")
        self.assertIn("Proxy settings cleaned up successfully", log)
        self.assertEqual(log[-2:], ["Window close cleanup completed",
                                    "VPN cleanup completed successfully"])


    def test_tokens_go_only_to_a_core_of_this_user(self):
        why = cannot_switch_users()
        if why:
            self.skipTest(why)
        # Another user's program holds the control port and answers like a core.
        port = free_port()
        fake = as_other_user("/usr/bin/python3", "-c", FAKE_CORE, str(port),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(fake.stdout.close)
        self.addCleanup(fake.wait)
        self.addCleanup(fake.kill)
        self.assertEqual(fake.stdout.readline().strip(), "ready")
        probe = Probe(api_port=port)
        self.addCleanup(probe.close)
        ok, err, _ = probe.call("speed-test " + json.dumps(
            {"id": "n1", "server_addr": node.addr["tcp"], "token": TOKEN, "protocol": "tcp"}))
        self.assertFalse(ok)
        self.assertEqual(json.loads(err), {
            "code": "SPEED_TEST_FAILED",
            "message": f"request failed: 127.0.0.1:{port} belongs to another user's program "
                       f"(uid {NOBODY}); nothing was sent to it"})
        fake.kill()
        seen = fake.stdout.read()
        self.assertIn("GET /api/v1/health", seen)  # it was asked, and only that
        self.assertNotIn("/api/v1/speed/test", seen)


class Tunnel(unittest.TestCase):
    def setUp(self):
        self.probe = Probe()

    def tearDown(self):
        self.probe.close()

    def proxy(self, *args):
        return curl("-x", f"http://127.0.0.1:{self.probe.http_port}", *args, timeout=20)

    def browse(self):
        status, _, body = self.proxy(f"http://origin.test:{origin.port}/sized")
        self.assertEqual(status, 200)
        self.assertEqual(body, origin.body)
        # CONNECT for plain HTTP too, then HTTPS through CONNECT.
        status, _, body = self.proxy("-p", f"http://origin.test:{origin.port}/sized")
        self.assertEqual((status, body == origin.body), (200, True))
        status, _, body = self.proxy("-k", f"https://tls.test:{tls_port}/hello.txt")
        self.assertEqual((status, body), (200, b"hello through the tunnel\n"))

    def test_connect_browse_disconnect(self):
        p = self.probe
        p.set_reg("ProxyEnable", "REG_DWORD", "0x1")
        p.set_reg("ProxyServer", "REG_SZ", "corp:3128")
        ok, err, _ = p.call("connect " + json.dumps(tcp_node("Smart1")))
        self.assertEqual((ok, err), (False, "无效的智能模式"))
        ok, value, log = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        self.assertEqual(list(value), ["connection_id", "proxy_port", "success", "system_proxy"])
        self.assertEqual(value["system_proxy"], {
            "http_proxy": f"127.0.0.1:{p.http_port}", "socks5_proxy": f"127.0.0.1:{p.socks_port}",
            "message": f"系统代理已设置为: 127.0.0.1:{p.http_port}", "state": "set"})
        self.assertEqual(value["proxy_port"], p.http_port)
        self.assertRegex(value["connection_id"],
                         r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertFalse(any(TOKEN in l for l in log), "the token reached the log")
        self.assertIn(f"VPN已连接并设置系统代理: 127.0.0.1:{p.http_port}", log)
        self.assertEqual(p.reg("ProxyServer"), f"127.0.0.1:{p.http_port}")
        self.assertEqual(p.reg("ProxyEnable"), "0x1")
        self.assertEqual(p.call("vpn-status")[1],
                         {"connected": True, "connection_id": value["connection_id"],
                          "node_answering": True})
        self.browse()
        self.assertTrue(node.wait_for("target tcp origin.test:"))

        ok, err, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertEqual((ok, err), (False, '{"code":"ALREADY_CONNECTED","message":"already connected"}'))

        ok, value, log = p.call("disconnect")
        self.assertEqual(value, {"message": "已断开连接", "success": True,
                                 "system_proxy": {"state": "restored"}})
        self.assertIn("VPN 客户端已停止", log)
        self.assertIn("VPN断开完成", log)
        # The user's settings are back, with the proxy forced off.
        self.assertEqual(p.reg("ProxyServer"), "corp:3128")
        self.assertEqual(p.reg("ProxyEnable"), "0x0")
        self.assertEqual(p.call("vpn-status")[1], {"connected": False, "connection_id": None})
        # The proxy keeps listening; without a tunnel client its connects fail with 502.
        status, _, _ = self.proxy(f"http://origin.test:{origin.port}/sized")
        self.assertEqual(status, 502)
        # The error line comes through a reader thread: it may trail the reply a little.
        self.assertIsNotNone(wait_until(
            lambda: any(l.startswith("SOCKS5连接失败 origin.test:") for l in p.errors), 5))

        # A second connect: the proxy task started again fails to bind, the first one serves.
        ok, value, _ = p.call("connect " + json.dumps(tcp_node("smart1")))
        self.assertTrue(ok, value)
        self.browse()
        deadline = time.time() + 5
        while time.time() < deadline and not any(
                l.startswith("启动HTTP代理转换器失败: ") for l in p.errors):
            time.sleep(0.05)
        self.assertEqual(sum(l.startswith("启动HTTP代理转换器失败: ") for l in p.errors), 1)

    def test_a_killed_core_is_noticed_and_the_proxy_put_back(self):
        p = self.probe
        p.set_reg("ProxyEnable", "REG_DWORD", "0x0")
        ok, value, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        self.assertEqual(p.reg("ProxyEnable"), "0x1")
        cores = [int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                 and readlink(f"/proc/{pid}/exe") == core_program]
        self.assertEqual(len(cores), 1)
        os.kill(cores[0], 9)
        took = wait_until(lambda: p.reg("ProxyEnable") == "0x0", 5)
        self.assertIsNotNone(took, "the proxy still points at the dead core")
        self.assertEqual(p.call("vpn-status")[1], {"connected": False, "connection_id": None})
        self.assertTrue(any(l.startswith("[监控] zarvex 进程已退出") for l in p.errors), p.errors)
        self.assertEqual(p.reg("ProxyServer"), None)
        # A new connect starts a new core and works.
        ok, value, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        self.browse()

    def test_cdn_node_over_ws(self):
        p = self.probe
        host, port = node.addr["ws"].rsplit(":", 1)
        params = {"domain": "cdn-fronted.test", "port": port, "group_name": "cdn",
                  "agent_protocol": "WS", "user_token": TOKEN, "smart_mode": "smart2",
                  "extra": json.dumps({"cf_ips": f" {host} ,", "ws_tls": "false"})}
        ok, value, log = p.call("connect " + json.dumps(params))
        self.assertTrue(ok, value)
        self.assertIn(f"使用 CDN 配置: server_addr=cdn-fronted.test:{port}, ws_ip={host}, "
                      "ws_tls=false", log)
        status, _, body = self.proxy(f"http://origin.test:{origin.port}/sized")
        self.assertEqual((status, body == origin.body), (200, True))

    def test_refused_starts(self):
        p = self.probe
        import socket
        # A taken SOCKS5 port: this core refuses the start (or closes the request).
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", p.socks_port))
            holder.listen(1)
            ok, err, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertFalse(ok)
        self.assertTrue(err.startswith('{"code":"VPN_START_FAILED","message":"request failed: ')
                        or err.startswith('{"code":"VPN_START_FAILED","message":"Failed to start '
                                          'Zarvex client: '), err)
        self.assertEqual(p.call("vpn-status")[1], {"connected": False, "connection_id": None})
        self.assertEqual(p.reg("ProxyServer"), None)  # the system proxy was never touched

    def test_fresh_profile_and_a_taken_proxy_port(self):
        p = self.probe
        # A brand-new profile has no ProxyEnable at all: that reads as off, and the switch is set.
        ok, value, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        self.assertEqual(value["system_proxy"]["state"], "set", value)
        self.assertEqual((p.reg("ProxyEnable"), p.reg("ProxyServer")),
                         ("0x1", f"127.0.0.1:{p.http_port}"))
        p.call("disconnect")
        self.assertEqual((p.reg("ProxyEnable"), p.reg("ProxyServer")), ("0x0", None))

        # Another program holds the local proxy's port: the tunnel stands, the page is told, and
        # the system proxy is left as it was.
        import socket
        other = Probe()
        try:
            with socket.socket() as holder:
                holder.bind(("127.0.0.1", other.http_port))
                holder.listen(1)
                ok, value, log = other.call("connect " + json.dumps(tcp_node()))
            self.assertTrue(ok, value)
            self.assertEqual(value["system_proxy"]["state"], "failed")
            self.assertEqual(value["system_proxy"]["message"],
                             f"127.0.0.1:{other.http_port} 已被其他程序占用，系统代理未更改")
            self.assertIn("VPN已连接，但系统代理设置失败，请手动配置代理: "
                          f"127.0.0.1:{other.http_port}", log)
            self.assertEqual((other.reg("ProxyEnable"), other.reg("ProxyServer")), (None, None))
        finally:
            other.close()

    def test_bad_requests_to_the_proxy(self):
        p = self.probe
        ok, value, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        import socket
        def exchange(data):
            with socket.create_connection(("127.0.0.1", p.http_port), timeout=10) as s:
                for i in range(0, len(data), 3):  # the request arrives in small pieces
                    s.sendall(data[i:i + 3])
                    time.sleep(0.001)
                s.shutdown(socket.SHUT_WR)
                out = b""
                while chunk := s.recv(65536):
                    out += chunk
                return out
        self.assertEqual(exchange(b"GET http://origin.test/ HTTP/1.0\r\n\r\n"),
                         b"HTTP/1.1 400 Bad Request\r\n\r\n")
        self.assertEqual(exchange(b"GET /\r\n\r\n"), b"")
        reply = exchange(f"GET /sized HTTP/1.0\r\nHost: origin.test:{origin.port}\r\n\r\n"
                         .encode())
        self.assertTrue(reply.startswith(b"HTTP/1.0 200"), reply[:40])
        self.assertTrue(reply.endswith(origin.body))


    def test_requests_on_one_connection_reach_their_own_servers(self):
        p = self.probe
        ok, value, _ = p.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        conn = http.client.HTTPConnection("127.0.0.1", p.http_port, timeout=20)
        first_socket = None
        visits = ((site_a, "origin.test", "/sized/route-a1"),
                  (site_b, "site-b.test", "/sized/route-b1"),
                  (site_a, "origin.test", "/sized/route-a2"),
                  (site_a, "origin.test", "/sized/route-a3"))
        for site, name, path in visits:
            # An absolute URI: http.client names its host in the Host line, as a browser does.
            conn.request("GET", f"http://{name}:{site.port}{path}")
            reply = conn.getresponse()
            body = reply.read()
            self.assertEqual((path, reply.status, body == site.body), (path, 200, True))
            first_socket = first_socket or conn.sock
            self.assertIs(conn.sock, first_socket, "the proxy did not keep the connection")
        conn.close()
        self.assertEqual([h for h in site_a.hits if h.startswith("/sized/route-")],
                         ["/sized/route-a1", "/sized/route-a2", "/sized/route-a3"])
        self.assertEqual([h for h in site_b.hits if h.startswith("/sized/route-")],
                         ["/sized/route-b1"])


    def test_local_proxy_closes_for_another_user_and_serves_its_own(self):
        why = cannot_switch_users()
        if why:
            self.skipTest(why)
        probe = self.probe
        ok, value, _ = probe.call("connect " + json.dumps(tcp_node()))
        self.assertTrue(ok, value)
        target = f"http://origin.test:{site_a.port}/sized/other-user"
        got, seconds = exchange_as_other_user(
            probe.http_port,
            f"GET {target} HTTP/1.1\r\nHost: origin.test:{site_a.port}\r\n\r\n".encode())
        self.assertEqual(got, b"", "no reply, just the end")
        self.assertLess(seconds, 2)
        refused = as_other_user("curl", "-sS", "--max-time", "10", "-x",
                                f"http://127.0.0.1:{probe.http_port}", target)
        self.assertNotEqual(refused.returncode, 0)
        self.assertNotIn("/sized/other-user", site_a.hits)
        status, _, body = curl("-x", f"http://127.0.0.1:{probe.http_port}",
                               f"http://origin.test:{site_a.port}/sized/owner", timeout=20)
        self.assertEqual((status, body == site_a.body), (200, True))


if __name__ == "__main__":
    unittest.main()
