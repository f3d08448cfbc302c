#!/usr/bin/env python3
"""Sequential HTTPS requests on new connections for a fixed time, with or without resuming the TLS
session of the previous connection. Prints requests per second. Loopback use only: the host must
be 127.0.0.1.

usage: tls_requests.py PORT PATH SECONDS new|resume [COOKIE]
"""
import socket
import ssl
import sys
import time

MAX_REQUESTS = 1_000_000  # a bound on the loop besides the time


def main():
    port, path, seconds, mode = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
    cookie = sys.argv[5] if len(sys.argv) > 5 else ""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if cookie:
        request += f"Cookie: {cookie}\r\n"
    request = (request + "\r\n").encode()
    session = None
    done = resumed = failed = 0
    end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end and done < MAX_REQUESTS:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, session=session if mode == "resume" else None) as tls:
                tls.sendall(request)
                head = b""
                while True:
                    data = tls.recv(65536)
                    if not data:
                        break
                    head = head or data[:12]
                if not head.startswith(b"HTTP/1.1 200"):
                    failed += 1
                resumed += tls.session_reused
                session = tls.session
                try:
                    tls.unwrap()  # a clean close keeps the session good for the next connection
                except (ssl.SSLError, OSError):
                    pass
        done += 1
    elapsed = time.monotonic() - start
    print(f"{done / elapsed:.1f} {resumed} {failed}")


if __name__ == "__main__":
    main()
