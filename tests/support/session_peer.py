#!/usr/bin/env python3
"""A TLS server on Python's ssl module that tells its clients whether their
session was resumed.

session_peer.py CERT KEY COUNT [MAXVERSION]
    listens on 127.0.0.1, prints its port, serves COUNT clients one after
    the other: each gets "reused=<True|False> <version>\\n" after it sent a
    line, then the close alert. MAXVERSION "1.2" keeps TLS 1.2 at most.
    Prints "done" at the end.
"""
import socket
import ssl
import sys
import threading


def main():
    cert, key, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if len(sys.argv) > 4 and sys.argv[4] == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(30)
    def serve(raw):
        raw.settimeout(30)
        try:
            conn = context.wrap_socket(raw, server_side=True)
            line = b""
            while not line.endswith(b"\n"):
                part = conn.recv(1)
                if not part:
                    break
                line += part
            conn.sendall(("reused=%s %s\n" % (conn.session_reused, conn.version())).encode())
            conn.unwrap()
        except (OSError, ssl.SSLError) as error:
            print("error", error, flush=True)
        finally:
            raw.close()

    threads = []
    for _ in range(count):
        raw, _ = listener.accept()
        thread = threading.Thread(target=serve, args=(raw,))
        thread.start()
        threads.append(thread)
    for thread in threads:
        thread.join()
    print("done", flush=True)


main()
