"""Load and soak of zarvex-client against the Go test node, with zarvex-load as the clients.

  run_load.py                      1000 sessions at once, 256 KiB each way, checked: every
                                   session completes, no error line, descriptors and the
                                   node's tunnels back to where they were within 15 s
  run_load.py --soak 600 --conns 50
                                   50 sessions cycling for ten minutes; descriptors and
                                   resident memory of zarvex-client printed every minute
Paths come from ZARVEX_CLIENT, ZARVEX_TEST_NODE and ZARVEX_LOAD (or the options).
"""

import argparse
import os
import resource
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Core, Node, free_port  # noqa: E402

TOKEN = "load-token"
SETTLE_LIMIT = 15  # seconds for descriptors and tunnels to come back


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--load", default=os.environ.get("ZARVEX_LOAD", "build/tests/load/zarvex-load"))
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--bytes", type=int, default=256 * 1024)
    ap.add_argument("--soak", type=int, default=0, help="seconds of cycling sessions (0: one round)")
    ap.add_argument("--every", type=int, default=60, help="seconds between usage lines in a soak")
    args = ap.parse_args()

    # The usual soft limit: zarvex-client must raise its own to carry the load.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))

    node = Node(TOKEN, transports=("tcp",), extra=["-tunnels", "127.0.0.1:0"])
    socks = free_port()
    core = Core().wait_ready()
    failures = []
    try:
        cfg = {"log_level": "info", "client": {"socks5_port": socks, "token": TOKEN,
                                               "server_addr": node.addr["tcp"],
                                               "protocol": "tcp", "fakedns": False}}
        status, reply = core.envelope("POST", "/api/v1/client/start", {"config": cfg})
        if status != 200:
            raise SystemExit(f"start failed: {reply}")
        pid = core.proc.pid
        before_fds, before_rss, before_cpu = fds(pid), rss_kib(pid), cpu_seconds(pid)
        print(f"zarvex-client before: fds={before_fds} rss_kib={before_rss}", flush=True)

        cmd = [args.load, "-socks", f"127.0.0.1:{socks}", "-conns", str(args.conns),
               "-bytes", str(args.bytes), "-pid", str(pid)]
        if args.soak:
            cmd += ["-duration", f"{args.soak}s", "-every", f"{args.every}s"]
        started = time.time()
        # Its lines go straight out: a soak prints one a minute.
        run = subprocess.run(cmd, timeout=args.soak + 600)
        took = time.time() - started
        if run.returncode != 0:
            failures.append(f"zarvex-load exited {run.returncode}")
        print(f"load took {took:.2f} s; zarvex-client used {cpu_seconds(pid) - before_cpu:.2f} s "
              f"of CPU", flush=True)

        settled_at = None
        deadline = time.time() + SETTLE_LIMIT
        waited_from = time.time()
        while time.time() < deadline:
            if fds(pid) <= before_fds and node.open_tunnels() == 0:
                settled_at = time.time() - waited_from
                break
            time.sleep(0.1)
        after_fds, after_rss, tunnels = fds(pid), rss_kib(pid), node.open_tunnels()
        print(f"zarvex-client after: fds={after_fds} rss_kib={after_rss}; node tunnels open="
              f"{tunnels}; settled in "
              f"{'%.1f s' % settled_at if settled_at is not None else 'no time (not settled)'}",
              flush=True)
        if settled_at is None:
            failures.append(f"not back within {SETTLE_LIMIT} s: fds {after_fds} (before "
                            f"{before_fds}), node tunnels open {tunnels}")
    finally:
        code, out, err = core.stop()
        node.close()
    errors = [l for l in out.splitlines() if "[ERROR]" in l or "[FATAL]" in l]
    errors += [l for l in err.splitlines() if l.strip()]
    if errors:
        failures.append("error lines from zarvex-client:\n  " + "\n  ".join(errors[:10]))
    for f in failures:
        print("FAIL:", f)
    print(f"{0 if failures else 1} passed, {1 if failures else 0} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
