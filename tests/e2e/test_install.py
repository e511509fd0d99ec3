"""`cmake --install` puts QuorvaneVPN, zarvex-client, a menu entry and the icon under a prefix,
and the installed client starts the core installed beside it; a page that was never built stops
the build with a clear message."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import Node
from window_harness import APP, Display, FakeBackend, Profile, Window

BUILD = os.environ.get("QV_BUILD_DIR", "../../build")
EMBEDDER = os.environ.get("QV_EMBED_ASSETS", "../../build/desktop/tools/qv_embed_assets")
TOKEN = "install-e2e-token"


def _has_debug_info(path):
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                              check=True).stdout
    return ".debug_info" in sections


class Install(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="qv-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)

    def test_install_layout_and_the_core_beside_the_client(self):
        # As the README installs: stripped, the debug information staying in the build tree.
        out = subprocess.run(["cmake", "--install", BUILD, "--prefix", self.prefix, "--strip"],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        bindir = os.path.join(self.prefix, "bin")
        for program in ("QuorvaneVPN", "zarvex-client"):
            self.assertTrue(os.access(os.path.join(bindir, program), os.X_OK), program)
            self.assertFalse(_has_debug_info(os.path.join(bindir, program)), program)
        self.assertTrue(_has_debug_info(os.path.join(BUILD, "bin", "QuorvaneVPN")))
        icon = os.path.join(self.prefix, "share/icons/hicolor/256x256/apps/quorvane-vpn.png")
        with open(icon, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(self.prefix, "share/applications/quorvane-vpn.desktop")) as f:
            entry = f.read().splitlines()
        self.assertEqual(entry[0], "[Desktop Entry]")
        self.assertIn(f"Exec={bindir}/QuorvaneVPN", entry)
        self.assertIn("Icon=quorvane-vpn", entry)
        self.assertIn("Type=Application", entry)

        # The installed start-up (with the test hook, beside the installed programs, and no core
        # program set) connects with the installed core, not with the build's.
        shutil.copy(APP, os.path.join(bindir, "qv_window_under_test"))
        display = Display()
        profile = Profile(display)
        node = Node(TOKEN, transports=("tcp",))
        backend = FakeBackend(profile.dir)
        installed_core = os.path.join(bindir, "zarvex-client")
        try:
            host, port = node.addr["tcp"].rsplit(":", 1)
            env = dict(QV_TEST_BACKEND_URL=backend.url)
            with Window(profile, env=env, app=os.path.join(bindir, "qv_window_under_test")) as w:
                ok, answer = w.invoke("vpn_connect", {"params": {
                    "domain": host, "port": port, "group_name": "n", "agent_protocol": "tcp",
                    "user_token": TOKEN, "smart_mode": "smart2"}})
                self.assertTrue(ok, answer)
                cores = [pid for pid in os.listdir("/proc") if pid.isdigit()
                         and _exe(pid) == installed_core]
                self.assertEqual(len(cores), 1)
                w.close()
                self.assertEqual(w.wait_exit(), 0)
        finally:
            for pid in os.listdir("/proc"):
                if pid.isdigit() and _exe(pid) == installed_core:
                    os.kill(int(pid), 9)
            backend.close()
            node.close()
            profile.close()
            display.close()

    def test_a_page_never_built_stops_the_build(self):
        empty = os.path.join(self.prefix, "dist")
        os.mkdir(empty)
        out = subprocess.run([EMBEDDER, empty, os.path.join(self.prefix, "assets.cpp"), "f"],
                             capture_output=True, text=True, timeout=60)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("index.html is missing: build the page first (cd web && npm ci && "
                      "npm run build)", out.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "assets.cpp")))


def _exe(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


if __name__ == "__main__":
    unittest.main()
