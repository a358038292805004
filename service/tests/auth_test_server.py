#!/usr/bin/env python3
"""Account-service stand-in for the sign-in request tests.

The test scripts each answer through the address prefix it gives as the origin:
  /reply/<status>/<hex of body>[/<hex of content type>]/auth/...  answer with that status and body
  /truncate/auth/...   announce 100 body bytes, send 10, close
  /hangup/auth/...     read the request and close without answering
  /stall/auth/...      send the head and a few body bytes, then nothing more
  /big/<n>/auth/...    answer 200 with a JSON body of n bytes
Every request is written to RECORD_DIR/last.json before the answer goes out. The server also
keeps a bound socket that does not listen (a refused port), a listening socket that is never
accepted from (the connection is made, no answer ever comes), a listening socket whose queue is
full (connecting never completes) and, when openssl is present, serves the same routes over TLS
with a self-signed certificate. Its ports go to RECORD_DIR/ports. It exits when its standard
input closes, so it never outlives the test that started it.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_dir = sys.argv[1]


def write_atomically(name, text):
    path = os.path.join(record_dir, name)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        write_atomically("last.json", json.dumps({
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_hex": body.hex(),
        }))
        parts = self.path.split("/")
        if parts[1] == "reply":
            status = int(parts[2])
            answer = bytes.fromhex(parts[3])
            ctype = bytes.fromhex(parts[4]).decode() if parts[4] != "auth" else "application/json"
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            if status != 204:
                self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        elif parts[1] == "truncate":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"access_')
            self.wfile.flush()
            self.close_connection = True
        elif parts[1] == "stall":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b'{"access_')
            self.wfile.flush()
            stop.wait()
        elif parts[1] == "big":
            size = int(parts[2])
            answer = b'{"access_token":"' + b"t" * max(0, size - 19) + b'"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)
        else:  # hangup
            self.close_connection = True


stop = threading.Event()


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
serve(plain)

refused = socket.socket()
refused.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused

silent = socket.socket()
silent.bind(("127.0.0.1", 0))
silent.listen(8)  # the kernel completes connections; nobody ever reads them

# Linux drops a SYN while the accept queue is full, so a connection to this port stays pending.
full = socket.socket()
full.bind(("127.0.0.1", 0))
full.listen(0)
fillers = []
for _ in range(3):
    filler = socket.socket()
    filler.setblocking(False)
    try:
        filler.connect(full.getsockname())
    except BlockingIOError:
        pass
    fillers.append(filler)

tls_port = 0
try:
    cert = os.path.join(record_dir, "cert.pem")
    key = os.path.join(record_dir, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    secure = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    serve(secure)
    tls_port = secure.server_address[1]
except (OSError, subprocess.CalledProcessError):
    pass

write_atomically("ports", f"{plain.server_address[1]} {refused.getsockname()[1]} {tls_port} "
                          f"{silent.getsockname()[1]} {full.getsockname()[1]}\n")
sys.stdin.read()
stop.set()
