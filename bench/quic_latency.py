#!/usr/bin/env python3
"""QUIC beside TCP (and KCP) through zarvex-client and the Go test node, in the same run, on
loopback: the time of a small request on a fresh connection (SOCKS5 CONNECT to its reply,
and to the whole answer), then a single-stream download and upload, each with its MB/s and
zarvex-client's and the node's CPU seconds per GB moved. Figures only: nothing here passes
or fails on speed.

Usage: quic_latency.py --client BIN --node BIN --cert PEM --key KEY [--requests 200]
       [--mb 256] [--protocols tcp,quic,kcp]
"""

import argparse
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kcp_throughput import (Origin, free_port, post_json, stop, transfer,  # noqa: E402
                            wait_tcp)
from bench_common import TOKEN, start_node  # noqa: E402

SMALL = 100  # bytes of the small answer


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise ConnectionError("closed early")
        out += d
    return out


def small_request(socks, port):
    """One fresh SOCKS5 connection and one HTTP request; returns (reply s, total s)."""
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", socks), timeout=10) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"\x05\x01\x00")
        if recv_exact(s, 2) != b"\x05\x00":
            raise RuntimeError("SOCKS5 method refused")
        s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
        rep = recv_exact(s, 10)
        t_reply = time.perf_counter()
        if rep[1] != 0:
            raise RuntimeError(f"SOCKS5 reply {rep[1]}")
        s.sendall(b"GET / HTTP/1.1\r\nHost: origin\r\n\r\n")
        got = b""
        while True:
            d = s.recv(4096)
            if not d:
                break
            got += d
        t_end = time.perf_counter()
    if not got.startswith(b"HTTP/1.1 200 ") or len(got.partition(b"\r\n\r\n")[2]) != SMALL:
        raise RuntimeError("short answer")
    return t_reply - t0, t_end - t0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measured(pids, socks, port, seconds, upload):
    """One transfer through the SOCKS5 port: (MB/s, CPU s per GB of each pid)."""
    before = [cpu_seconds(p) for p in pids]
    args = argparse.Namespace(upload=upload is not None, upload_file=upload, seconds=seconds)
    size, secs = transfer(args, f"http://127.0.0.1:{port}/", socks)
    gb = size / 1e9
    return size / secs / 1e6, [(cpu_seconds(p) - b) / gb for p, b in zip(pids, before)]


def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--client", required=True)
    p.add_argument("--node", required=True)
    p.add_argument("--cert", required=True, help="the QUIC certificate the client pins")
    p.add_argument("--key", required=True)
    p.add_argument("--requests", type=int, default=200)
    p.add_argument("--mb", type=int, default=256, help="download size in MiB")
    p.add_argument("--seconds", type=int, default=30, help="time cap of the download")
    p.add_argument("--protocols", default="tcp,quic")
    args = p.parse_args()

    small, big = Origin(SMALL), Origin(args.mb << 20)
    tmp = tempfile.mkdtemp(prefix="quic-bench-")
    body = os.path.join(tmp, "body")
    with open(body, "wb") as f:
        for _ in range(args.mb):
            f.write(big.chunk)
    node, addrs = start_node(args.node, ("tcp", "kcp", "quic"), args.cert, args.key)

    rows = []
    try:
        for proto in args.protocols.split(","):
            ctl, socks = free_port(), free_port()
            core = subprocess.Popen([args.client, "-port", str(ctl)], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                wait_tcp(ctl, core)
                cfg = {"client": {"socks5_port": socks, "token": TOKEN, "protocol": proto,
                                  "server_addr": addrs[proto], "fakedns": False}}
                status, text = post_json(f"http://127.0.0.1:{ctl}/api/v1/client/start",
                                         {"config": cfg})
                if status != 200:
                    raise RuntimeError(f"client start: {status} {text}")
                wait_tcp(socks, core)
                small_request(socks, small.port)  # warm-up
                replies, totals = [], []
                for _ in range(args.requests):
                    r, t = small_request(socks, small.port)
                    replies.append(r)
                    totals.append(t)
                pids = (core.pid, node.pid)
                down, down_cpu = measured(pids, socks, big.port, args.seconds, None)
                up, up_cpu = measured(pids, socks, big.port, args.seconds, body)
                rows.append((proto, statistics.median(replies), pct(replies, 0.9),
                             statistics.median(totals), pct(totals, 0.9), down, *down_cpu, up,
                             *up_cpu))
            finally:
                stop(core)
    finally:
        stop(node, signal.SIGTERM)
        small.close()
        big.close()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"{args.requests} small requests on fresh connections (ms), then one {args.mb} MiB "
          f"download and upload (MB/s; CPU s per GB moved of zarvex-client and the node)")
    print(f"{'transport':<10} {'reply med':>9} {'reply p90':>9} {'total med':>9} "
          f"{'total p90':>9} {'down MB/s':>9} {'core s/GB':>9} {'node s/GB':>9} "
          f"{'up MB/s':>8} {'core s/GB':>9} {'node s/GB':>9}")
    for proto, rm, r9, tm, t9, down, dc, dn, up, uc, un in rows:
        print(f"{proto:<10} {rm * 1e3:>9.2f} {r9 * 1e3:>9.2f} {tm * 1e3:>9.2f} {t9 * 1e3:>9.2f} "
              f"{down:>9.1f} {dc:>9.2f} {dn:>9.2f} {up:>8.1f} {uc:>9.2f} {un:>9.2f}")
    base = rows[0]
    for r in rows[1:]:
        print(f"{r[0]} / {base[0]}: small request median {r[3] / base[3]:.2f}x, p90 "
              f"{r[4] / base[4]:.2f}x; CPU per GB down {r[6] / base[6]:.2f}x, up "
              f"{r[9] / base[9]:.2f}x; MB/s down {r[5] / base[5]:.2f}x, up {r[8] / base[8]:.2f}x")


if __name__ == "__main__":
    main()
