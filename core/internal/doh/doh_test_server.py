#!/usr/bin/env python3
"""A DNS-over-HTTPS JSON endpoint for the resolver's tests.

Listens on 127.0.0.1 port 0, prints the port on its first output line, appends each request's
raw path to LOG, and answers from the fixed table below. With --cert/--key it speaks TLS.
"""
import argparse
import json
import ssl
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

A, AAAA, CNAME = 1, 28, 5


def rec(name, rtype, data):
    return {"name": name + ".", "type": rtype, "TTL": 300, "data": data}


# (name, type) -> (HTTP status, body)
TABLE = {
    ("two.test", "A"): (200, {"Status": 0, "TC": False, "RD": True, "RA": True, "AD": False,
                              "CD": False,
                              "Answer": [rec("two.test", CNAME, "alias.test."),
                                         rec("two.test", A, "192.0.2.1"),
                                         rec("two.test", A, "192.0.2.2")]}),
    ("two.test", "AAAA"): (200, {"Status": 0, "Answer": [rec("two.test", AAAA, "2001:db8::1")]}),
    ("bad.test", "A"): (200, {"Status": 3}),
    ("bad.test", "AAAA"): (500, "oops"),
    ("alias.test", "A"): (200, {"Status": 0, "Answer": [rec("alias.test", CNAME, "x.test.")]}),
    ("alias.test", "AAAA"): (200, {"Status": 0, "Answer": [rec("alias.test", AAAA, "2001:db8::7")]}),
    ("a b&type=MX.test", "A"): (200, {"Status": 0, "Answer": [rec("odd", A, "192.0.2.9")]}),
    ("a b&type=MX.test", "AAAA"): (200, {"Status": 0}),
}


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        names, types = query.get("name", []), query.get("type", [])
        if self.headers.get("Accept") != "application/dns-json" or len(names) != 1 or len(types) != 1:
            return self.reply(400, "bad request")
        if names[0] == "slow.test":
            time.sleep(2)
        status, body = TABLE.get((names[0], types[0]), (200, {"Status": 3}))
        self.reply(status, body)

    def reply(self, status, body):
        data = (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/dns-json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("log")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.log_path = args.log
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
