#!/usr/bin/python3
"""A local RFC 3161 time-stamp responder for the release checks: it listens on
127.0.0.1 only, on a port the system picks, and answers each POST of a time-stamp
query with `openssl ts -reply`, signed by the given time-stamping certificate. It
prints the port on its first line, then serves until it is killed."""

from __future__ import annotations

import argparse
import http.server
import subprocess
import sys
import tempfile
from pathlib import Path

CONFIG = """\
[ tsa ]
default_tsa = release_check_tsa
[ release_check_tsa ]
serial = {serial}
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main(argv: list) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", type=Path, required=True, help="the TSA certificate (PEM)")
    parser.add_argument("--key", type=Path, required=True, help="its private key (PEM)")
    args = parser.parse_args(argv)
    work = Path(tempfile.mkdtemp(prefix="velkaro-tsa."))
    serial = work / "serial"
    serial.write_text("01\n")
    config = work / "tsa.cnf"
    config.write_text(CONFIG.format(serial=serial))

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # noqa: N802 (the server's name for it)
            length = int(self.headers.get("Content-Length") or 0)
            query = work / "query.tsq"
            reply = work / "reply.tsr"
            query.write_bytes(self.rfile.read(length))
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", str(config), "-queryfile", str(query),
                 "-signer", str(args.cert), "-inkey", str(args.key), "-out", str(reply)],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
            if made.returncode != 0:
                self.send_error(500, made.stderr.decode(errors="replace")[:200])
                return
            body = reply.read_bytes()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_: object) -> None:
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
