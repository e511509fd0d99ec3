"""The real window under Xvfb: start-up, the embedded page, the bridge, and a clean close.

Usage: shell_smoke_test.py <qv_shell_smoke>. Exits 77 (skipped) only when no X server can be
started here."""
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
GREETING = "Hello, Xvfb! You've been greeted from C++!"


def main(app):
    if not shutil.which("xvfb-run"):
        print("skipped: xvfb-run is not installed")
        return SKIP
    try:
        probe = subprocess.run(["xvfb-run", "-a", "true"], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        probe = None
    if probe is None or probe.returncode != 0:
        print("skipped: no X server could be started")
        return SKIP

    # A user of the test's own: the page's data goes under this HOME, never the real one. The
    # window runs twice; the second run finds what the first left in the page's local storage.
    home = tempfile.mkdtemp(prefix="qv-smoke-home-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
               XDG_CACHE_HOME=os.path.join(home, "cache"),
               XDG_CONFIG_HOME=os.path.join(home, "config"))
    data = os.path.join(home, "data", "quorvane")
    try:
        runs = [subprocess.run(["xvfb-run", "-a", app], capture_output=True, text=True,
                               timeout=90, env=env) for _ in range(2)]
        modes = {path: stat.S_IMODE(os.lstat(path).st_mode)
                 for root, dirs, files in os.walk(data)
                 for path in [root] + [os.path.join(root, f) for f in files]}
    finally:
        shutil.rmtree(home, ignore_errors=True)
    run = runs[0]
    print(run.stdout)
    print(run.stderr, file=sys.stderr)
    lines = run.stdout.splitlines()
    reports = [l[len("smoke report: "):] for l in lines if l.startswith("smoke report: ")]
    again = [json.loads(l[len("smoke report: "):]) for l in runs[1].stdout.splitlines()
             if l.startswith("smoke report: ")]
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    # The page's data: in folders of the user's alone, its files for the user alone.
    expect("the page's data folder", modes.get(data), 0o700)
    expect("files and folders open to others",
           {p: oct(m) for p, m in modes.items() if m & 0o077}, {})
    expect("kept across a restart", [r.get("stored") for r in again], ["kept by the first run"])
    expect("exit status", run.returncode, 0)
    expect("reports", len(reports), 1)
    if reports:
        report = json.loads(reports[0])
        expect("greet", report.get("greet"), {"ok": GREETING})
        expect("unknown name", report.get("unknown"), {"err": "Command Greet not found"})
        expect("missing key", report.get("missing"), {"err": "invalid args `name` for command "
               "`greet`: command greet missing required key name"})
        expect("bytes payload", report.get("bytes"), {"err": "invalid args `name` for command "
               "`greet`: command greet expected a value for key name but the IPC call used a "
               "bytes payload"})
        expect("task", report.get("task"), {"ok": {"on_ui_thread": False}})
        expect("clipboard", report.get("clipboard"),
               {"ok": {"invite_code": "QD-7", "success": True}})
        expect("style sheet", report.get("background"), "rgb(1, 2, 3)")
        expect("window size", report.get("size"), [400, 800])
        expect("missing asset", report.get("notFound"), 404)
        expect("nothing stored before", report.get("stored"), None)
    # The clean-up's own lines stand between the two of the close handler, after the report.
    order = ["smoke report: ", "Window close requested, cleaning up VPN...",
             "Executing VPN cleanup on window close...", "Window close cleanup completed",
             "VPN cleanup completed successfully"]
    seen = [next((i for i, l in enumerate(lines) if l.startswith(o)), None) for o in order]
    expect("close lines in order", all(i is not None for i in seen) and seen == sorted(seen), True)
    expect("close requests", lines.count(order[1]), 1)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
