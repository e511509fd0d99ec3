#!/usr/bin/env python3
"""KCP throughput of zarvex-client with the Go test node (kcp-go) beside kcptun, in the same
run, on loopback: a download (the node's kcp-go sends, our engine receives) and an upload
(our engine sends), each without loss and with 1 % of the datagrams dropped in each
direction by the same forwarder. Both sides use MTU 1350, windows 1024/1024, nodelay 1,
interval 10, resend 2, nc 1, 10 data + 3 parity shards, stream mode, no encryption and no
compression. Socket buffers: every side asks for 4 MB, kcptun's default (--server-sockbuf
changes kcptun-server's). Figures only: nothing here passes or fails on speed; with
--verify every body is also checked byte for byte, and a wrong one ends the run.

Usage: kcp_throughput.py --client BIN --node BIN --forwarder BIN [--mb 64] [--seconds 20]
       [--rounds 1] [--server-sockbuf BYTES] [--verify] [--cases down,down-loss,up,up-loss]
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_common import free_port, post_json, stop, wait_tcp  # noqa: E402

TOKEN = "bench-token"
# kcptun's "fast3" profile is nodelay 1, interval 10, resend 2, nc 1; it always runs KCP in
# stream mode.
KCPTUN_COMMON = ["--crypt", "none", "--nocomp", "--mode", "fast3", "--mtu", "1350",
                 "--sndwnd", "1024", "--rcvwnd", "1024", "--datashard", "10",
                 "--parityshard", "3", "--quiet"]
# (key, name, upload, drop one datagram in N)
CASES = (("down", "download", False, 0), ("down-loss", "download, 1 % loss", False, 100),
         ("up", "upload", True, 0), ("up-loss", "upload, 1 % loss", True, 100))


class Origin:
    """A local HTTP server: GET answers with `size` bytes and a Content-Length; PUT reads
    the body and discards it."""

    def __init__(self, size, verify=False):
        self.size = size
        self.chunk = os.urandom(1 << 20)
        self.verify = verify
        self.bad_uploads = 0
        if verify:
            h = hashlib.sha256()
            for _ in range(size >> 20):
                h.update(self.chunk)
            self.sha = h.hexdigest()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        with c:
            # Head and body go in separate writes; a small answer must not wait for an ACK.
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    d = c.recv(4096)
                    if not d:
                        return
                    head += d
                if head.startswith(b"PUT "):
                    self._discard(c, head)
                    return
                c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                          b"Connection: close\r\nContent-Length: %d\r\n\r\n" % self.size)
                left = self.size
                view = memoryview(self.chunk)
                while left > 0:
                    n = min(left, len(view))
                    c.sendall(view[:n])
                    left -= n
            except OSError:
                pass  # curl gave up at its time cap

    def _discard(self, c, head):
        head, _, got = head.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        left = length - len(got)
        h = hashlib.sha256(got) if self.verify else None
        while left > 0:
            d = c.recv(1 << 20)
            if not d:
                return
            left -= len(d)
            if h:
                h.update(d)
        if h and h.hexdigest() != self.sha:
            self.bad_uploads += 1
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    def close(self):
        self.sock.close()


class Forwarder:
    """The lossy UDP forwarder in front of target_port; None when there is no loss."""

    def __init__(self, binary, target_port, one_in):
        self.proc = subprocess.Popen([binary, "127.0.0.1", str(target_port), str(one_in)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "ready":
            raise RuntimeError("forwarder did not start")
        self.port = int(line[1])

    def close(self):
        """Returns the share of datagrams dropped, both directions together."""
        self.proc.stdin.close()
        out = self.proc.stdout.read().split()
        self.proc.wait(5)
        # dropped D0 D1 passed P0 P1
        dropped, passed = int(out[1]) + int(out[2]), int(out[4]) + int(out[5])
        return dropped / max(1, dropped + passed)


def transfer(args, url, socks=None, origin=None):
    """Downloads url, or uploads args.upload_file to it; returns (bytes, seconds of the body
    transfer). With args.verify, checks the body against origin's."""
    verify = getattr(args, "verify", False) and origin
    upload_errors = origin.bad_uploads if verify else 0
    if args.upload:
        # The upload starts after the request is sent; it ends with the answer.
        fmt = "%{size_upload} %{time_total} %{time_pretransfer} %{http_code}"
        how = ["-T", args.upload_file, "-H", "Expect:"]  # no wait for a 100 Continue
    else:
        fmt = "%{size_download} %{time_total} %{time_starttransfer} %{http_code}"
        how = []
    sink = args.download_file if verify and not args.upload else "/dev/null"
    cmd = ["curl", "-sS", "-o", sink, "--max-time", str(args.seconds), "-w", fmt, *how]
    if socks:
        cmd += ["--socks5-hostname", f"127.0.0.1:{socks}"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, timeout=args.seconds + 10)
    fields = out.stdout.split()
    # 28: the time cap ended the transfer; the bytes so far still count.
    ok = fields[3:] == ["200"] or (out.returncode == 28 and len(fields) == 4)
    if out.returncode not in (0, 28) or not ok:
        raise RuntimeError(f"curl failed ({out.returncode}): {out.stderr.strip()}")
    size, total, start = int(fields[0]), float(fields[1]), float(fields[2])
    if verify and size == args.mb << 20:
        if origin.bad_uploads != upload_errors:
            raise RuntimeError("the uploaded body arrived altered")
        if not args.upload:
            with open(sink, "rb") as f:
                if hashlib.file_digest(f, "sha256").hexdigest() != origin.sha:
                    raise RuntimeError("the downloaded body arrived altered")
    return size, max(total - start, 1e-6)


def run_ours(args, origin, node_port, one_in):
    fwd = Forwarder(args.forwarder, node_port, one_in) if one_in else None
    kcp_port = fwd.port if fwd else node_port
    ctl, socks = free_port(), free_port()
    core = subprocess.Popen([args.client, "-port", str(ctl)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_tcp(ctl, core)
        cfg = {"client": {"socks5_port": socks, "token": TOKEN, "protocol": "kcp",
                          "server_addr": f"127.0.0.1:{kcp_port}", "fakedns": False}}
        status, text = post_json(f"http://127.0.0.1:{ctl}/api/v1/client/start", {"config": cfg})
        if status != 200:
            raise RuntimeError(f"client start: {status} {text}")
        wait_tcp(socks, core)
        result = transfer(args, f"http://127.0.0.1:{origin.port}/", socks, origin)
    finally:
        stop(core)
    loss = fwd.close() if fwd else 0.0
    return result, loss


def run_kcptun(args, origin, server_port, one_in):
    fwd = Forwarder(args.forwarder, server_port, one_in) if one_in else None
    kcp_port = fwd.port if fwd else server_port
    local = free_port()
    client = subprocess.Popen(["kcptun-client", "--localaddr", f"127.0.0.1:{local}",
                               "--remoteaddr", f"127.0.0.1:{kcp_port}", "--conn", "1",
                               *KCPTUN_COMMON],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_tcp(local, client)
        result = transfer(args, f"http://127.0.0.1:{local}/", origin=origin)
    finally:
        stop(client)
    loss = fwd.close() if fwd else 0.0
    return result, loss


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--client", required=True)
    p.add_argument("--node", required=True)
    p.add_argument("--forwarder", required=True)
    p.add_argument("--mb", type=int, default=64, help="body size in MiB")
    p.add_argument("--seconds", type=int, default=20, help="time cap per transfer")
    p.add_argument("--rounds", type=int, default=1, help="transfers per case and system "
                   "(the median is shown)")
    p.add_argument("--server-sockbuf", type=int, default=4 << 20,
                   help="kcptun-server's --sockbuf, as the test node's")
    p.add_argument("--cases", default=",".join(c[0] for c in CASES),
                   help="which cases to run, of " + ", ".join(c[0] for c in CASES))
    p.add_argument("--verify", action="store_true",
                   help="check every body byte for byte (slows both sides alike)")
    args = p.parse_args()
    for tool in ("curl", "kcptun-client", "kcptun-server"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/install-deps)")

    origin = Origin(args.mb << 20, args.verify)
    tmp = tempfile.mkdtemp(prefix="kcp-bench-")
    args.download_file = os.path.join(tmp, "download")
    args.upload_file = os.path.join(tmp, "body")
    with open(args.upload_file, "wb") as f:
        for _ in range(args.mb):
            f.write(origin.chunk)
    node = subprocess.Popen([args.node, "-token", TOKEN, "-kcp", "127.0.0.1:0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    server_port = free_port(socket.SOCK_DGRAM)
    server = subprocess.Popen(["kcptun-server", "--listen", f"127.0.0.1:{server_port}",
                               "--target", f"127.0.0.1:{origin.port}", *KCPTUN_COMMON,
                               "--sockbuf", str(args.server_sockbuf)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        node_port = None
        for line in node.stdout:
            if line.startswith("listening kcp "):
                node_port = int(line.split()[2].rsplit(":", 1)[1])
            if line.strip() == "ready":
                break
        if not node_port:
            sys.exit("test node did not start")
        threading.Thread(target=lambda: [None for _ in node.stdout], daemon=True).start()
        time.sleep(0.3)
        if server.poll() is not None:
            sys.exit("kcptun-server did not start")

        print(f"KCP transfers of {args.mb} MiB (cap {args.seconds} s), MTU 1350, windows 1024, "
              f"nodelay 1/10/2/1, FEC 10+3, no crypt, no compression; "
              f"{args.rounds} round(s), median shown; kcptun-server --sockbuf "
              f"{args.server_sockbuf}")
        rows = []
        for key, name, upload, one_in in CASES:
            if key not in args.cases.split(","):
                continue
            args.upload = upload
            ours, ref, losses = [], [], []
            for _ in range(args.rounds):
                for runner, port, out in ((run_ours, node_port, ours),
                                          (run_kcptun, server_port, ref)):
                    (size, secs), loss = runner(args, origin, port, one_in)
                    out.append(size / secs / 1e6)
                    losses.append(loss)
                    if size < args.mb << 20:
                        print(f"  note: {runner.__name__[4:]} {name}: {size} bytes in the cap")
            rows.append((name, statistics.median(ours), statistics.median(ref),
                         statistics.mean(losses)))
            if args.rounds > 1:
                print(f"  {name}: zarvex " + " ".join(f"{v:.1f}" for v in ours) +
                      " | kcptun " + " ".join(f"{v:.1f}" for v in ref))
        print(f"{'case':<20} {'zarvex MB/s':>12} {'kcptun MB/s':>12} {'ratio':>7} "
              f"{'dropped':>8}")
        for name, a, b, loss in rows:
            print(f"{name:<20} {a:>12.1f} {b:>12.1f} {a / b if b else 0:>7.2f} "
                  f"{loss * 100:>7.2f}%")
    finally:
        stop(server)
        stop(node, signal.SIGTERM)
        origin.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
