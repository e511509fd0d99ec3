"""What the benchmark scripts share: the Go test node, free loopback ports, waiting for a
listener, stopping a child process and posting to the control API."""

import json
import signal
import socket
import subprocess
import threading
import time
import urllib.request

TOKEN = "bench-token"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_tcp(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"nothing listens on port {port}")


def stop(proc, sig=signal.SIGINT):
    if proc and proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def post_json(url, body, timeout=30):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, r.read().decode()


def start_node(binary, transports, cert=None, key=None):
    """The Go test node listening on loopback for each transport; its process and addresses."""
    node_args = [binary, "-token", TOKEN]
    if cert:
        node_args += ["-cert", cert, "-key", key]
    for t in transports:
        node_args += [f"-{t}", "127.0.0.1:0"]
    node = subprocess.Popen(node_args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    node_addr = {}
    for line in node.stdout:
        if line.startswith("listening "):
            _, proto, addr = line.split()
            node_addr[proto] = addr
        if line.strip() == "ready":
            break
    threading.Thread(target=lambda: [None for _ in node.stdout], daemon=True).start()
    return node, node_addr
