#!/usr/bin/env python3
"""Loopback HTTP server for the Installer's download tests.

Prints "PORT <n>" on its first line of standard output once it listens on
127.0.0.1, then serves until its standard input reaches end of file:

  /ok/<n>        200 with <n> bytes (byte i is i % 251, so a copy that drops,
                 repeats or reorders a chunk is caught)
  /empty         200 with no body
  /missing       404 with a body that must never reach the file
  /error         500 with a body
  /redirect/<n>  302 to /ok/<n>
  /loop          302 to itself, for ever
  /stall         headers of a 200 never arrive
  /partial/<n>   200 announcing 2*<n> bytes, sends <n>, then stalls

A request for an absolute address (as a client sends it to a proxy) is served
by its path the same way.
"""

import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STALL_SECONDS = 120


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        # A client using this server as its proxy sends the whole address.
        path = urlsplit(self.path).path
        parts = path.strip("/").split("/")
        kind = parts[0]
        size = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        if kind == "ok":
            self._send(200, pattern(size))
        elif kind == "empty":
            self._send(200, b"")
        elif kind == "missing":
            self._send(404, b"not found: this text must not be saved\n")
        elif kind == "error":
            self._send(500, b"server error\n")
        elif kind == "redirect":
            self._send(302, b"moved\n", [("Location", f"/ok/{size}")])
        elif kind == "loop":
            self._send(302, b"", [("Location", "/loop")])
        elif kind == "stall":
            time.sleep(STALL_SECONDS)
        elif kind == "partial":
            self.send_response(200)
            self.send_header("Content-Length", str(2 * size))
            self.end_headers()
            self.wfile.write(pattern(size))
            self.wfile.flush()
            time.sleep(STALL_SECONDS)
        else:
            self._send(400, b"unknown path\n")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"PORT {server.server_address[1]}", flush=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    # Serves until its standard input closes, so it never outlives the test
    # that holds the other end of the pipe.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
