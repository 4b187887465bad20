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
  /slow/<k>      after a second, 302 to /slow/<k-1>; /slow/0 is /ok/10
  /stall         headers of a 200 never arrive
  /partial/<n>   200 announcing 2*<n> bytes, sends <n>, then stalls

With "--proxy-auth" every request through it as a proxy (CONNECT or an
absolute address) is answered 407, as a proxy that wants the user's
credentials does.

A request for an absolute address (as a client sends it to a proxy) is served
by its path the same way. With "--tls" the server speaks HTTPS with a fresh
self-signed certificate for 127.0.0.1, which no client may trust. A CONNECT
(a client reaching an HTTPS address through this server as its proxy) is
answered with a TLS session under a self-signed certificate for whatever
host was asked for, which no client may trust either.
"""

import os
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

STALL_SECONDS = 120


BLOCK = bytes(range(251))


def pattern(n):
    return (BLOCK * (n // 251 + 1))[:n]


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
        if self.server.proxy_auth and "://" in self.path:
            self._send(407, b"proxy authentication required\n",
                       [("Proxy-Authenticate", 'Basic realm="corp"')])
            return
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
        elif kind == "slow":
            time.sleep(1)
            if size == 0:
                self._send(200, pattern(10))
            else:
                self._send(302, b"", [("Location", f"/slow/{size - 1}")])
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

    def do_CONNECT(self):
        if self.server.proxy_auth:
            self._send(407, b"proxy authentication required\n",
                       [("Proxy-Authenticate", 'Basic realm="corp"')])
            return
        host = self.path.rsplit(":", 1)[0]
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        with tempfile.TemporaryDirectory() as folder:
            context = self_signed_context(folder, host)
        tunnel = context.wrap_socket(self.connection, server_side=True)
        Handler(tunnel, self.client_address, self.server)
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    proxy_auth = False

    def handle_error(self, request, client_address):
        # Clients that give up (time limits, refused certificates) are the
        # point of several tests, not errors of the server.
        if not isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError)):
            super().handle_error(request, client_address)


def self_signed_context(folder, host="127.0.0.1"):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    kind = "IP" if host.replace(".", "").isdigit() else "DNS"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
         "-subj", f"/CN={host}", "-addext", f"subjectAltName={kind}:{host}",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.proxy_auth = "--proxy-auth" in sys.argv[1:]
    if "--tls" in sys.argv[1:]:
        with tempfile.TemporaryDirectory() as folder:
            context = self_signed_context(folder)
        server.socket = context.wrap_socket(server.socket, server_side=True)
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
