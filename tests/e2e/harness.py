"""Starts the built programs and speaks to them with real clients (curl, dig)."""

import json
import os
import socket
import subprocess
import time

BIN = os.environ.get("ZARVEX_CLIENT", "build/bin/zarvex-client")
NODE = os.environ.get("ZARVEX_TEST_NODE", "build/tests/node/zarvex-test-node")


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

    def __init__(self, port=None, args=None):
        self.port = port or free_port()
        self.proc = subprocess.Popen(
            [BIN, "-port", str(self.port)] + (args or []),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
