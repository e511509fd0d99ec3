"""The QuorvaneVPN window's idle cost, as a user runs it: the real window (the product's start-up
and page, window_harness's test build) under Xvfb with software rendering, against the fake
backend, with a real tunnel through zarvex-client and the Go test node. CPU, total PSS and private
memory of the window's processes (QuorvaneVPN itself, WebKitWebProcess, WebKitNetworkProcess and
any other process it starts but the core), sampled from /proc; each row is the median of a few
windows, as the JavaScript heap and other programs sharing WebKit's libraries move the figures:

  - a blank page (about:blank, after the page) in a window of its own: the reference;
  - the home tab, idle, after a guest has entered, with the service's announcements rotating in
    the banner (two by default, as the service sends them);
  - the home tab connected, after the page's own connect button.

    python3 bench/window_idle.py [--seconds 10] [--settle 10] [--repeat 3] [--announcements 2]
                                 [--wayland] [--variant "NAME=VALUE ..."]...

--wayland runs the window under weston (headless, software rendering) in place of Xvfb. Each
--variant is a set of environment variables for the window (WebKit's environment switches, say),
measured beside the default in the same run. Environment (as CTest's window tests):
QV_WINDOW_APP, ZARVEX_CLIENT, ZARVEX_TEST_NODE, QV_FAKE_BACKEND. Its figures vary from machine to
machine: the reference row is what they are read against.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from harness import Node  # noqa: E402
from window_harness import (CoreCopy, Display, FakeBackend, Profile, Window,  # noqa: E402
                            guest_backend, press, wait_text, wait_until)

TOKEN = "bench-tunnel-token"
TICKS = os.sysconf("SC_CLK_TCK")


class Weston:
    """A headless weston (software rendering) with a socket of its own; windows reach it by the
    socket's absolute path."""

    def __init__(self):
        if not shutil.which("weston"):
            raise RuntimeError("weston is not installed (apt-get install weston)")
        self.dir = tempfile.mkdtemp(prefix="qv-weston-")
        os.chmod(self.dir, 0o700)
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--socket=wayland-bench", "--idle-time=0",
             "--width=1280", "--height=1024"],
            env=dict(os.environ, XDG_RUNTIME_DIR=self.dir), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        self.socket = os.path.join(self.dir, "wayland-bench")
        if wait_until(lambda: os.path.exists(self.socket), 30) is None:
            self.proc.kill()
            raise RuntimeError("weston did not start")
        self.name = ""  # no X display

    def window_env(self):
        return {"WAYLAND_DISPLAY": self.socket, "GDK_BACKEND": "wayland"}

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


def processes():
    """{pid: (name, parent pid, CPU ticks)} of every process."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        close = stat.rindex(")")
        fields = stat[close + 2:].split()
        out[int(name)] = (stat[stat.index("(") + 1:close], int(fields[1]),
                          int(fields[11]) + int(fields[12]))
    return out


def window_processes(root, core_path):
    """The window's process and every process below it, but the core (the tunnel, not the
    window)."""
    everything = processes()
    below = {root}
    grew = True
    while grew:
        grew = False
        for pid, (_, parent, _) in everything.items():
            if pid not in below and parent in below:
                below.add(pid)
                grew = True
    found = {}
    for pid in below:
        try:
            if os.readlink(f"/proc/{pid}/exe") == core_path:
                continue
        except OSError:
            pass
        if pid in everything:
            found[pid] = everything[pid]
    return found


def memory_kb(pid):
    """(PSS, private) of a process: PSS shares each page among every process that maps it, other
    programs' WebKit too; private memory is the process's own alone."""
    pss = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Private_"):
                    private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


def sample(w, core_path, label, seconds, settle):
    """CPU over `seconds` after `settle`; memory the mean of one reading a second over the same
    time (the JavaScript heap rises and falls with each collection)."""
    time.sleep(settle)
    before = window_processes(w.proc.pid, core_path)
    started = time.monotonic()
    readings = []
    while time.monotonic() - started < seconds:
        time.sleep(1)
        pss, private = {}, 0
        for pid, (name, _, _) in window_processes(w.proc.pid, core_path).items():
            p, q = memory_kb(pid)
            pss[name] = pss.get(name, 0) + p
            private += q
        readings.append((pss, private))
    elapsed = time.monotonic() - started
    after = window_processes(w.proc.pid, core_path)
    row = {"label": label, "web_cpu": 0.0, "all_cpu": 0.0, "pss": {}, "private": 0}
    for pid, (name, _, ticks) in before.items():
        if pid not in after:
            continue
        share = (after[pid][2] - ticks) / TICKS / elapsed * 100
        row["all_cpu"] += share
        if name.startswith("WebKitWebProces"):
            row["web_cpu"] += share
    for pss, private in readings:
        for name, kb in pss.items():
            row["pss"][name] = row["pss"].get(name, 0) + kb / len(readings)
        row["private"] += private / len(readings)
    return row


def median_row(rows):
    """The run whose total PSS is the median of the repeats."""
    ordered = sorted(rows, key=lambda r: sum(r["pss"].values()))
    return ordered[len(ordered) // 2]


def navigate(w, url):
    # Once the script has answered: a page that leaves at once never gives its answer.
    w.eval(f"setTimeout(() => {{ location.href = {url!r}; }}, 0); return true")


def measure(display, backend, core, env, seconds, settle, repeat, announcements):
    """The blank page once, then `repeat` windows taken home and connected: the median of each."""
    window_env = dict(QV_TEST_BACKEND_URL=backend.url, QV_TEST_CORE_PROGRAM=core.path,
                      QV_TEST_CORE_NAME=core.name, **env)
    blank, idle, connected = [], [], []
    for run in range(repeat + 1):
        profile = Profile(display)
        if isinstance(display, Weston):
            del profile.env["DISPLAY"]
            profile.env.update(display.window_env())
        try:
            w = Window(profile, env=window_env)
            try:
                w.connect(timeout=180)  # a loaded machine starts WebKit slowly
            except Exception:
                print("\n".join(w.errors[-20:]), file=sys.stderr)
                raise
            with w:
                if run == 0:
                    navigate(w, "about:blank")
                    blank.append(sample(w, core.path, "blank page (reference)", seconds, settle))
                else:
                    # The entry screen is in Chinese; the home tab follows the desktop's
                    # language (C).
                    press(w, "游客登录")
                    wait_text(w, "Smart match")
                    if announcements > 1:  # the banner rotates
                        wait_text(w, f"/{announcements}")
                    idle.append(sample(w, core.path, "home tab idle", seconds, settle))
                    press(w, "Smart match")
                    wait_text(w, "Connected to")
                    connected.append(sample(w, core.path, "home tab connected", seconds, settle))
                w.close()
                w.wait_exit()
        finally:
            core.close()
            profile.close()
    return [median_row(rows) for rows in (blank, idle, connected)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--announcements", type=int, default=2)
    parser.add_argument("--wayland", action="store_true")
    parser.add_argument("--variant", action="append", default=[])
    args = parser.parse_args()
    variants = [("default", {})] + [(v, dict(e.split("=", 1) for e in v.split()))
                                    for v in args.variant]
    work = tempfile.mkdtemp(prefix="qv-window-idle-")
    display = Weston() if args.wayland else Display()
    node = Node(TOKEN, transports=("tcp",))
    backend = FakeBackend(work)
    host, port = node.addr["tcp"].rsplit(":", 1)
    backend.configure(guest_backend(host, port, TOKEN, args.announcements))
    core = CoreCopy(work)
    try:
        server = "weston (Wayland)" if args.wayland else "Xvfb (X11)"
        print(f"QuorvaneVPN window idle cost under {server}, software rendering, "
              f"{args.announcements} announcements, {args.seconds:g} s samples after "
              f"{args.settle:g} s settling")
        print(f"{'setting':<28}{'state':<26}{'WebKitWebProcess CPU':>22}{'all CPU':>10}"
              f"{'total PSS':>12}{'private':>10}  PSS by process")
        for label, env in variants:
            for r in measure(display, backend, core, env, args.seconds, args.settle,
                             args.repeat, args.announcements):
                by_process = ", ".join(f"{n} {kb / 1024:.0f}" for n, kb in sorted(r["pss"].items()))
                print(f"{label[:27]:<28}{r['label']:<26}{r['web_cpu']:>20.1f} %"
                      f"{r['all_cpu']:>8.1f} %{sum(r['pss'].values()) / 1024:>9.0f} MB"
                      f"{r['private'] / 1024:>7.0f} MB  "
                      f"{by_process}", flush=True)
    finally:
        core.close()
        backend.close()
        node.close()
        display.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
