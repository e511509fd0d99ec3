"""Speed tests and pings of zarvex-client against the Go test node and a local origin."""

import os
import threading
import time
import unittest

from harness import Core, HttpOrigin, Node, free_port

TOKEN = "speed-token"
ORIGIN_NAME = "origin.test"


def setUpModule():
    global origin, node, check_url
    origin = HttpOrigin(size=16)
    node = Node(TOKEN, transports=("tcp",),
                extra=["-resolve", f"{ORIGIN_NAME}=127.0.0.1", "-tunnels", "127.0.0.1:0"])
    # The node resolves the name: the check URL must reach it by name, never as an address.
    check_url = f"http://{ORIGIN_NAME}:{origin.port}/generate_204"


def tearDownModule():
    node.close()
    origin.close()


def started_core():
    core = Core().wait_ready()

    # Every throw-away client logs to stdout; a full pipe would stall the core.
    def drain():
        try:
            for _ in core.proc.stdout:
                pass
        except (OSError, ValueError):
            pass

    threading.Thread(target=drain, daemon=True).start()
    return core


def server(id_, addr=None):
    return {"id": id_, "server_addr": addr or node.addr["tcp"], "token": TOKEN, "protocol": "tcp"}


def dead_addr():
    return f"127.0.0.1:{free_port()}"


def process_usage(pid):
    """(file descriptors, threads, listening TCP sockets) of a process."""
    fd_dir = f"/proc/{pid}/fd"
    inodes = set()
    fds = 0
    for fd in os.listdir(fd_dir):
        fds += 1
        try:
            link = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    listeners = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[3] == "0A" and cols[9] in inodes:
                    listeners += 1
    return fds, len(os.listdir(f"/proc/{pid}/task")), listeners


class SpeedRoutes(unittest.TestCase):
    def setUp(self):
        self.core = started_core()

    def tearDown(self):
        self.core.__exit__(None, None, None)

    def speed_test(self, body):
        return self.core.envelope("POST", "/api/v1/speed/test", body, timeout=60)

    def results(self):
        status, reply = self.core.envelope("GET", "/api/v1/speed/results")
        self.assertEqual((status, reply["success"]), (200, True))
        return reply["data"]

    def test_single_test_times_a_head_request_by_name_through_the_node(self):
        before = len(node.seen(f"target tcp {ORIGIN_NAME}:{origin.port}"))
        hits = len(origin.hits)
        status, reply = self.speed_test(dict(server("n1"), test_url=check_url))
        self.assertEqual(status, 200)
        self.assertEqual(reply["message"], "Speed test completed")
        data = reply["data"]
        self.assertEqual(list(data), ["id", "server_addr", "delay", "success", "error_message",
                                      "test_time", "test_url", "timeout"])
        self.assertTrue(data["success"], data)
        self.assertGreaterEqual(data["delay"], 0)
        self.assertLess(data["delay"], 10000)
        self.assertEqual(data["error_message"], "")
        self.assertEqual((data["test_url"], data["timeout"]), (check_url, 10))
        self.assertAlmostEqual(data["test_time"] / 1000, time.time(), delta=30)
        # The node got the host name (socks5h), and the origin one HEAD.
        found = node.wait_for(f"target tcp {ORIGIN_NAME}:{origin.port}")
        self.assertGreater(len(found), before)
        self.assertGreater(len(origin.hits), hits)
        self.assertEqual(self.results()["n1"], data)

    def test_failed_tests_are_results_and_are_stored(self):
        cases = [
            # title, request, expected text in error_message
            ("dead node", dict(server("dead", dead_addr()), test_url=check_url, timeout=2),
             f'Head "{check_url}": '),
            ("scheme other than http and https",
             dict(server("file", node.addr["tcp"]), test_url="file:///etc/hostname"),
             "not supported"),
        ]
        for title, body, text in cases:
            with self.subTest(title):
                status, reply = self.speed_test(body)
                self.assertEqual((status, reply["success"]), (200, True), reply)
                data = reply["data"]
                self.assertFalse(data["success"])
                self.assertEqual(data["delay"], 0)
                self.assertIn(text, data["error_message"])
                self.assertGreater(data["test_time"], 0)
                self.assertEqual(self.results()[body["id"]], data)

    def test_timeout_is_ten_seconds_by_default_and_sixty_at_most(self):
        # Past 2,147,483 s libcurl refuses the option, and a test would run without a limit.
        for timeout, used in ((0, 10), (-5, 10), (1, 1), (60, 60), (61, 60), (3_000_000, 60),
                              (2**62, 60)):
            with self.subTest(timeout=timeout):
                _, reply = self.speed_test(dict(server("t"), test_url=check_url, timeout=timeout))
                self.assertTrue(reply["data"]["success"], reply)
                self.assertEqual(reply["data"]["timeout"], used)

    def test_single_test_refusals(self):
        cases = [
            ({"server_addr": "127.0.0.1:1"}, 400, "id is required"),
            ({"id": "x"}, 400, "server_addr is required"),
            ({}, 400, "id is required"),
            ("[1]", 400, "Invalid request body: json: cannot unmarshal array into Go value of "
                         "type main.SpeedTestRequest"),
            ({"id": "x", "server_addr": "h:1", "timeout": "5"}, 400,
             "Invalid request body: json: cannot unmarshal string into field "
             "SpeedTestRequest.timeout of type int"),
        ]
        for body, status, message in cases:
            with self.subTest(body=body):
                got_status, reply = self.speed_test(body)
                self.assertEqual((got_status, reply), (status, {"success": False,
                                                                "message": message}))
        self.assertEqual(self.results(), {})

    def test_batch_counts_distinct_ids(self):
        body = {"servers": [server("b"), server("a"), server("b")], "test_url": check_url}
        status, reply = self.core.envelope("POST", "/api/v1/speed/batch", body, timeout=60)
        self.assertEqual(status, 200)
        self.assertEqual(reply["message"], "Batch speed test completed for 2 servers")
        self.assertEqual(list(reply["data"]), ["a", "b"])
        for id_, result in reply["data"].items():
            self.assertTrue(result["success"], result)
            self.assertEqual(result["id"], id_)
        self.assertEqual(sorted(self.results()), ["a", "b"])

    def test_batch_with_an_entry_without_id_stores_nothing(self):
        body = {"servers": [server("first"), {"server_addr": node.addr["tcp"]}, server("third")],
                "test_url": check_url}
        status, reply = self.core.envelope("POST", "/api/v1/speed/batch", body)
        self.assertEqual((status, reply), (400, {"success": False, "message":
                                                 "server[1] missing required field 'id'"}))
        status, reply = self.core.envelope("POST", "/api/v1/speed/batch", {"servers": []})
        self.assertEqual((status, reply), (400, {"success": False, "message":
                                                 "servers list cannot be empty"}))
        self.assertEqual(self.results(), {})

    def test_fastest_before_and_after_tests(self):
        status, reply = self.core.envelope("GET", "/api/v1/speed/fastest")
        self.assertEqual((status, reply), (200, {"success": False,
                                                 "message": "No speed test results available"}))
        body = {"servers": [server("live"), server("gone", dead_addr())], "timeout": 2,
                "test_url": check_url}
        _, batch = self.core.envelope("POST", "/api/v1/speed/batch", body, timeout=60)
        self.assertFalse(batch["data"]["gone"]["success"])
        status, reply = self.core.envelope("GET", "/api/v1/speed/fastest")
        self.assertEqual((status, reply["success"]), (200, True), reply)
        self.assertEqual(reply["message"], "Fastest server retrieved successfully")
        self.assertEqual(list(reply["data"]), ["result", "server_addr"])
        self.assertEqual(reply["data"]["server_addr"], "live")
        self.assertEqual(reply["data"]["result"], batch["data"]["live"])

    def test_ping_needs_a_running_tunnel_client(self):
        status, reply = self.core.envelope("POST", "/api/v1/client/ping",
                                           {"test_url": check_url})
        self.assertEqual((status, reply), (200, {"success": False,
                                                 "message": "No Zarvex client is running"}))
        socks = free_port()
        cfg = {"log_level": "info", "client": {"socks5_port": socks, "fakedns": False,
                                               "server_addr": node.addr["tcp"], "token": TOKEN,
                                               "protocol": "tcp"}}
        status, reply = self.core.envelope("POST", "/api/v1/client/start", {"config": cfg})
        self.assertEqual(status, 200, reply)
        status, reply = self.core.envelope("POST", "/api/v1/client/ping",
                                           {"test_url": check_url, "timeout": 5})
        self.assertEqual((status, reply["success"], reply["message"]),
                         (200, True, "Ping completed"), reply)
        data = reply["data"]
        self.assertEqual(list(data), ["delay_ms", "server_addr", "socks5_port"])
        self.assertEqual((data["server_addr"], data["socks5_port"]), (node.addr["tcp"], socks))
        self.assertGreaterEqual(data["delay_ms"], 0)
        # Through the running client to a dead origin: the measurement's failure.
        status, reply = self.core.envelope(
            "POST", "/api/v1/client/ping", {"test_url": f"http://{ORIGIN_NAME}:{free_port()}/",
                                            "timeout": 3})
        self.assertEqual((status, reply["success"]), (500, False), reply)
        self.assertTrue(reply["message"].startswith("Ping failed: Head "), reply)

    def test_batch_of_twenty_leaves_nothing_behind(self):
        pid = self.core.proc.pid
        warm = {"servers": [server("w1"), server("w2")], "test_url": check_url}
        self.core.envelope("POST", "/api/v1/speed/batch", warm, timeout=60)
        time.sleep(1)
        before = process_usage(pid)

        peak = list(before)
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[:] = [max(p, n) for p, n in zip(peak, process_usage(pid))]
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        sampler.start()
        body = {"servers": [server(f"s{i:02}") for i in range(20)], "test_url": check_url}
        started = time.time()
        status, reply = self.core.envelope("POST", "/api/v1/speed/batch", body, timeout=120)
        took = time.time() - started
        sampling.set()
        sampler.join()
        # The counts do see the batch, and never more than sixteen throw-away listeners.
        self.assertGreater(peak[2], before[2], (before, peak))
        self.assertLessEqual(peak[2], before[2] + 16, (before, peak))
        self.assertEqual(status, 200)
        self.assertEqual(reply["message"], "Batch speed test completed for 20 servers")
        self.assertTrue(all(r["success"] for r in reply["data"].values()), reply)
        # Sixteen side by side, then four: far below twenty in a row (20 x 0.6 s).
        self.assertLess(took, 8)
        # Each throw-away client's stop ends its tunnel at the node.
        self.assertIsNotNone(node.wait_tunnels_closed(2), "tunnels left open at the node")

        deadline = time.time() + 10
        while time.time() < deadline:
            after = process_usage(pid)
            if all(a <= b for a, b in zip(after, before)):
                break
            time.sleep(0.2)
        self.assertEqual(process_usage(pid), before, "(fds, threads, listeners)")


if __name__ == "__main__":
    unittest.main()
