# SPDX-License-Identifier: Apache-2.0
"""The fleet bed's webhook receiver: records every notification an
Alertmanager posts, one JSON line each ({"at": seconds since the epoch,
"path": the URL's path, "body": the notification}), flushed at once, and
answers 200. Anything that is not JSON is recorded as text and answered 400,
so that a broken sender shows in the record.

    python3 receiver.py ADDRESS PORT RECORD_FILE
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer


def serve(address, port, record_path):
    record = open(record_path, "a", encoding="utf-8")

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            entry = {"at": time.time(), "path": self.path}
            try:
                entry["body"] = json.loads(raw)
                code = 200
            except ValueError:
                entry["text"] = raw.decode("utf-8", "replace")
                code = 400
            record.write(json.dumps(entry) + "\n")
            record.flush()
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):  # a readiness probe
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    # One request at a time: the record's lines never mix.
    HTTPServer((address, port), Handler).serve_forever()


if __name__ == "__main__":
    serve(sys.argv[1], int(sys.argv[2]), sys.argv[3])
