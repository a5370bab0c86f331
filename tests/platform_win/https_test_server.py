#!/usr/bin/env python3
"""A small HTTPS server for the Windows HTTPS client tests (run on the build
host while the tests run under Wine). It listens on 127.0.0.1 on a free
port, writes the port to PORTFILE and its process id to PIDFILE, and
answers:
  POST|GET /echo          200, the request body back; X-Got-Method,
                          X-Got-Content-Type, X-Got-Authorization and
                          X-Got-Accept-Encoding ("none" when absent)
  any /redirect/CODE?to=P CODE with Location P (no Location for to=none)
  GET /bytes/N            N bytes of "x" with Content-Length
  GET /chunked/N          N bytes of "y", chunked
  GET /gzip               a gzip body with Content-Encoding: gzip
  GET /badlength          Content-Length: 12x
  GET /slow               Content-Length 1000, then one byte every 0.2 s
  GET /stall              never answers (until 30 s passed)
Next to it runs a CONNECT proxy (port in PORTFILE.proxy) that tunnels every
CONNECT to the server whatever host it names, and appends one line per
tunnel to PORTFILE.proxy-log: "CONNECT <target> <Proxy-Authorization or
none>".
usage: https_test_server.py CERT KEY PORTFILE PIDFILE
"""
import gzip
import http.server
import os
import select
import socket
import socketserver
import ssl
import threading
import sys
import time
import urllib.parse

GZIP_BODY = gzip.compress(b"compressed body", mtime=0)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            self.send(200, body, [
                ("X-Got-Method", self.command),
                ("X-Got-Content-Type", self.headers.get("Content-Type", "none")),
                ("X-Got-Authorization", self.headers.get("Authorization", "none")),
                ("X-Got-Accept-Encoding", self.headers.get("Accept-Encoding", "none")),
            ])
        elif parts[0] == "redirect":
            to = urllib.parse.parse_qs(url.query).get("to", ["/echo"])[0]
            headers = [] if to == "none" else [("Location", to)]
            self.send(int(parts[1]), b"redirect body", headers)
        elif parts[0] == "bytes":
            self.send(200, b"x" * int(parts[1]))
        elif parts[0] == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            n = int(parts[1])
            while n > 0:
                k = min(n, 1000)
                self.wfile.write(b"%x\r\n" % k + b"y" * k + b"\r\n")
                n -= k
            self.wfile.write(b"0\r\n\r\n")
        elif parts[0] == "gzip":
            self.send(200, GZIP_BODY, [("Content-Encoding", "gzip")])
        elif parts[0] == "badlength":
            self.send_response(200)
            self.send_header("Content-Length", "12x")
            self.end_headers()
            self.wfile.write(b"abc")
            self.close_connection = True
        elif parts[0] == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b"s")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
        elif parts[0] == "stall":
            time.sleep(30)
            self.close_connection = True
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_PUT = handle_any


class Proxy(socketserver.BaseRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        lines = head.split(b"\r\n")
        target = lines[0].split(b" ")[1].decode()
        auth = "none"
        for line in lines[1:]:
            if line.lower().startswith(b"proxy-authorization:"):
                auth = line.split(b":", 1)[1].strip().decode()
        with self.server.lock:
            with open(self.server.logfile, "a") as f:
                f.write("CONNECT %s %s\n" % (target, auth))
        if target.startswith("auth.") and auth != "Basic YWdlbnQ6cEBzcw==":
            self.request.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                 b"Content-Length: 0\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", self.server.upstream_port))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        socks = [self.request, upstream]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [], 60)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.request else self.request).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


def main():
    cert, key, portfile, pidfile = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    proxy = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Proxy)
    proxy.daemon_threads = True
    proxy.lock = threading.Lock()
    proxy.logfile = portfile + ".proxy-log"
    proxy.upstream_port = server.server_address[1]
    open(proxy.logfile, "w").close()
    with open(portfile + ".proxy", "w") as f:
        f.write(str(proxy.server_address[1]))
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(portfile + ".tmp", portfile)
    server.serve_forever()


if __name__ == "__main__":
    main()
