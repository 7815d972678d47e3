#!/usr/bin/env python3
"""A webhook receiver written the way many are: Python's http.server, the body read through the
socket file one call per chunk (or per 64 KiB of a declared length) and thrown away. It stands for
receivers whose cost is per call rather than per byte, beside which pelvane's chunk size matters.

    python3 bench/sink.py            # prints "listening url=http://127.0.0.1:PORT/", then per
                                     # request "delivery_id=ID bytes=N" (body bytes, framing not
                                     # counted); answers 201. Ends on SIGTERM.
"""

import http.server
import signal
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        total = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += len(self.rfile.read(size))
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                n = len(self.rfile.read(min(left, 65536)))
                if n == 0:
                    break
                total += n
                left -= n
        body = b"{}\n"
        self.send_response(201)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        print(f"delivery_id={self.headers.get('X-Zanth-Delivery-ID', '')} bytes={total}",
              flush=True)

    do_PUT = do_POST

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening url=http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
