"""A release endpoint for the update tests, on 127.0.0.1 only.

Usage: release_server.py ROUTES_JSON PORT_FILE REQUEST_LOG

ROUTES_JSON maps a request path (without its query) to an answer:
  status       the status code (200)
  body         text of the body ("@BASE@" becomes the server's own base URL), or
  body_file    a file whose bytes are the body
  chunks       sizes in which the body is written, with `delay` seconds between
  no_length    true: no Content-Length; the connection closes after the body
  length       a Content-Length value to send instead of the real one
  headers      further response headers
Each request is appended to REQUEST_LOG as one JSON line: path, query, headers.
"""
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

routes_path, port_file, log_path = sys.argv[1:4]
with open(routes_path, encoding="utf-8") as f:
    ROUTES = json.load(f)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        with open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"path": parts.path, "query": parts.query,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        route = ROUTES.get(parts.path, {"status": 404, "body": "no such route"})
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            base = "http://127.0.0.1:%d" % self.server.server_address[1]
            body = route.get("body", "").replace("@BASE@", base).encode("utf-8")
        self.send_response_only(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if route.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", route.get("length", str(len(body))))
            if "length" in route:
                self.close_connection = True  # a body shorter than announced ends here
        self.end_headers()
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


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w", encoding="utf-8") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
