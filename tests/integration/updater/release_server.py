"""A release endpoint for the update tests, on 127.0.0.1 only.

Usage: release_server.py ROUTES_JSON PORT_FILE REQUEST_LOG [CERT KEY]

With CERT and KEY (PEM files) the same routes are served over TLS as well;
PORT_FILE then holds the plain port and the TLS port, separated by a blank.

ROUTES_JSON maps a request path (without its query) to an answer:
  status       the status code (200)
  body         text of the body, or
  body_file    a file whose bytes are the body
               ("@BASE@" becomes the base URL the request came in on,
               "@HTTP@" and "@HTTPS@" the plain and the TLS one, here and
               in header values)
  chunks       sizes in which the body is written, with `delay` seconds between
  no_length    true: no Content-Length; the connection closes after the body
  length       a Content-Length value to send instead of the real one
  headers      further response headers
  endless      true: no Content-Length, and the body never ends
  stall_after  a byte count: the body stops there and the connection stays open
  no_answer    true: the connection is closed without any answer
  wait         seconds to wait before the answer (the connection stays open)
Each request is appended to REQUEST_LOG as one JSON line: scheme, target (as
the request line gave it), path, query, headers.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

routes_path, port_file, log_path = sys.argv[1:4]
tls_files = sys.argv[4:6]
with open(routes_path, encoding="utf-8") as f:
    ROUTES = json.load(f)
BASES = {}
LOG_LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        try:
            self.answer()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def answer(self):
        scheme = self.server.scheme
        parts = urlsplit(self.path)
        with LOG_LOCK, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"scheme": scheme, "target": self.path, "path": parts.path, "query": parts.query,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        route = ROUTES.get(parts.path, {"status": 404, "body": "no such route"})
        if route.get("no_answer"):
            self.close_connection = True
            return
        if "wait" in route:
            time.sleep(route["wait"])
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        tokens = (("@BASE@", BASES[scheme]), ("@HTTP@", BASES.get("http", "")), ("@HTTPS@", BASES.get("https", "")))
        for token, value in tokens:
            body = body.replace(token.encode(), value.encode())
        self.send_response_only(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            for token, base in tokens:
                value = value.replace(token, base)
            self.send_header(name, value)
        if route.get("no_length") or route.get("endless"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", route.get("length", str(len(body))))
            if "length" in route:
                self.close_connection = True  # a body shorter than announced ends here
        self.end_headers()
        if route.get("endless"):
            block = b"[" * 65536
            while True:
                self.wfile.write(block)
        if "stall_after" in route:
            self.wfile.write(body[:route["stall_after"]])
            self.wfile.flush()
            while True:
                time.sleep(1)
        chunks = route.get("chunks") or [len(body)]
        offset = 0
        for i, size in enumerate(chunks):
            if i > 0:
                time.sleep(route.get("delay", 0.2))
            self.wfile.write(body[offset:offset + size])
            self.wfile.flush()
            offset += size
        if offset < len(body):
            self.wfile.write(body[offset:])
        self.wfile.flush()


def start(scheme, context=None):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.scheme = scheme
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    BASES[scheme] = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
    return server


servers = [start("http")]
if tls_files:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tls_files[0], tls_files[1])
    servers.append(start("https", context))
with open(port_file + ".tmp", "w", encoding="utf-8") as f:
    f.write(" ".join(str(s.server_address[1]) for s in servers))
os.replace(port_file + ".tmp", port_file)
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
