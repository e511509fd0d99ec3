"""Starts the built programs and speaks to them with real clients (curl, dig)."""

import json
import os
import socket
import subprocess
import time

BIN = os.environ.get("ZARVEX_CLIENT", "build/bin/zarvex-client")
NODE = os.environ.get("ZARVEX_TEST_NODE", "build/tests/node/zarvex-test-node")


def wait_until(condition, timeout):
    """Seconds until condition() holds, polled every 50 ms; None when it does not in time."""
    began = time.time()
    while time.time() - began < timeout:
        if condition():
            return time.time() - began
        time.sleep(0.05)
    return None


NOBODY = 65534


def as_other_user(*cmd, **popen):
    """Runs cmd as the user nobody; with popen arguments, starts it and gives the Popen."""
    args = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", *cmd]
    if popen:
        return subprocess.Popen(args, cwd="/", **popen)
    return subprocess.run(args, capture_output=True, text=True, timeout=30, cwd="/")


def cannot_switch_users():
    """Why this test cannot run as another user here, or None when it can."""
    import shutil
    if os.geteuid() != 0:
        return "not root: cannot switch users"
    if not shutil.which("setpriv"):
        return "setpriv is not installed"
    probe = as_other_user("/usr/bin/id", "-u")
    if probe.returncode != 0 or probe.stdout.strip() != str(NOBODY):
        return f"setpriv cannot switch users here: {probe.stderr.strip()}"
    return None


# Connects to 127.0.0.1:argv[1], sends the bytes argv[2] (hex) and prints what came back before
# the end (as hex) and the seconds that took.
_EXCHANGE = r"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
began = time.time()
s.sendall(bytes.fromhex(sys.argv[2]))
got = b""
try:
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
except ConnectionResetError:
    pass
print(got.hex() or "-", round(time.time() - began, 2))
"""


def exchange_as_other_user(port, payload):
    """(bytes that came back before the end, seconds) for payload sent as the user nobody."""
    out = as_other_user("/usr/bin/python3", "-c", _EXCHANGE, str(port), payload.hex())
    if out.returncode != 0:
        raise RuntimeError(out.stderr)
    got, seconds = out.stdout.split()
    return (b"" if got == "-" else bytes.fromhex(got)), float(seconds)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(*args, timeout=30):
    """Runs curl; returns (status, headers text, body bytes)."""
    out = subprocess.run(
        ["curl", "-sS", "-o", "-", "-D", "/dev/stderr", "--max-time", str(timeout), *args],
        capture_output=True, timeout=timeout + 5)
    head = out.stderr.decode("utf-8", "replace")
    status = 0
    for line in head.splitlines():
        if line.startswith("HTTP/"):
            status = int(line.split()[1])
    return status, head, out.stdout


class Core:
    """zarvex-client on a test port."""

    def __init__(self, port=None, args=None, env=None):
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            [BIN, "-port", str(self.port)] + (args or []),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, **env) if env else None)
        self.url = f"http://127.0.0.1:{self.port}"

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                    return self
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("zarvex-client exited: " + self.proc.stderr.read().decode())
                time.sleep(0.05)
        raise TimeoutError("control API did not come up")

    def call(self, method, path, body=None, timeout=30, headers=()):
        args = ["-X", method, self.url + path]
        if body is not None:
            args += ["--data-binary", body if isinstance(body, str) else json.dumps(body)]
        for h in headers:
            args += ["-H", h]
        return curl(*args, timeout=timeout)

    def envelope(self, method, path, body=None, timeout=30):
        status, _, raw = self.call(method, path, body, timeout)
        return status, json.loads(raw)

    def stop(self, sig=2, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        return self.proc.returncode, out.decode(), err.decode()

    def __enter__(self):
        return self.wait_ready()

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


QUIC_CERT = os.environ.get("ZARVEX_QUIC_CERT_FILE", "")
QUIC_KEY = os.environ.get("ZARVEX_QUIC_KEY_FILE", "")


class Node:
    """The Go test node on every transport; its stdout lines are collected."""

    def __init__(self, token, transports=("tcp", "ws", "h2c", "kcp"), cert=None, key=None,
                 extra=None):
        import threading
        args = [NODE, "-token", token]
        for t in transports:
            args += ["-" + t, "127.0.0.1:0"]
        if cert:
            args += ["-cert", cert, "-key", key]
        args += extra or []
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.addr = {}
        self.lines = []
        self._lock = threading.Lock()
        for line in self.proc.stdout:
            line = line.rstrip("\n")
            if line.startswith("listening "):
                _, kind, addr = line.split()
                self.addr[kind] = addr
            if line == "ready":
                break
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def seen(self, prefix):
        with self._lock:
            return [l for l in self.lines if l.startswith(prefix)]

    def wait_for(self, prefix, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.seen(prefix)
            if found:
                return found
            time.sleep(0.05)
        return []

    def open_tunnels(self):
        """Tunnels the node serves now; the node must have been given "-tunnels"."""
        import re
        import urllib.request
        with urllib.request.urlopen(f"http://{self.addr['tunnels']}/tunnels", timeout=5) as r:
            return int(re.search(r"open=(\d+)", r.read().decode()).group(1))

    def wait_tunnels_closed(self, timeout):
        """Seconds until no tunnel is open at the node, or None after `timeout`."""
        return wait_until(lambda: self.open_tunnels() == 0, timeout)

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class HttpOrigin:
    """A local HTTP/1.0 server: /big ends by closing (no length), /sized (and any path below it)
    has a length; `hits` lists the paths asked for, also of requests through a proxy. As an HTTP/1.1 server, /sized leaves the connection open until the client ends
    it."""

    def __init__(self, size=4 * 1024 * 1024, version="HTTP/1.0"):
        import hashlib
        import http.server
        import threading
        self.body = os.urandom(size)
        self.sha = hashlib.sha256(self.body).hexdigest()
        body = self.body
        hits = self.hits = []

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = version

            def target_path(self):
                # A request through an HTTP proxy names the whole URL.
                import urllib.parse
                return urllib.parse.urlsplit(self.path).path or self.path

            def do_GET(self):
                path = self.target_path()
                hits.append(path)
                if path == "/204":
                    self.send_response(204)
                    self.end_headers()
                    return
                self.send_response(200)
                if path.startswith("/sized"):
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_HEAD(self):
                hits.append(self.target_path())
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()


class TcpServer:
    """A loopback TCP server running serve(connection) on a thread per connection."""

    def __init__(self):
        import threading
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import threading
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        raise NotImplementedError

    def close(self):
        self.sock.close()


class UdpEcho:
    """Answers each datagram with "echo:" and it; `seen` keeps every datagram it got."""

    def __init__(self):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.seen = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65535)
            except OSError:
                return
            self.seen.append(data)
            self.sock.sendto(b"echo:" + data, peer)

    def close(self):
        self.sock.close()


def recv_exact(sock, n, closed_text):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(closed_text)
        data += chunk
    return data


def socks5_connect(socks_port, host, port, timeout=10):
    """A SOCKS5 CONNECT to host (a name) and port; gives the socket once the reply is 0."""
    import struct
    s = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    name = host.encode()
    s.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x03" + bytes([len(name)]) + name +
              struct.pack(">H", port))
    reply = recv_exact(s, 12, "closed during the SOCKS5 exchange")
    if reply[3] != 0:
        s.close()
        raise ConnectionError(f"REP {reply[3]}")
    return s


def socks5_udp_associate(socks_port, timeout=10):
    """Opens a UDP association; gives (control socket, relay address)."""
    import struct
    ctl = socket.create_connection(("127.0.0.1", socks_port), timeout=timeout)
    ctl.sendall(b"\x05\x01\x00")
    assert ctl.recv(2) == b"\x05\x00"
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = recv_exact(ctl, 10, "association refused")
    if reply[1] != 0:
        raise ConnectionError(f"association refused: REP {reply[1]}")
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    return ctl, relay


def socks5_udp_datagram(host, port, payload):
    import struct
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    return b"\x00\x00\x00" + addr + struct.pack(">H", port) + payload


def socks5_udp_payload(datagram):
    """The payload of a SOCKS5 UDP datagram from the relay."""
    atyp = datagram[3]
    if atyp == 1:
        return datagram[10:]
    if atyp == 4:
        return datagram[22:]
    return datagram[5 + datagram[4] + 2:]


def make_ca_and_cert(directory, name):
    """A test CA and a server certificate for `name` signed by it; gives (ca, cert, key)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, f) for f in ("node.key", "node.csr", "node.pem"))
    ext = os.path.join(directory, "ext.cnf")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=Quorvane Test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", f"/CN={name}")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key
