#!/usr/bin/env python3
"""A mail-style server that upgrades to TLS after a plain greeting, on
Python's ssl module, for UVO's client-side STARTTLS tests.

starttls_peer.py CERT KEY [inject]

Listens on 127.0.0.1, prints its port, serves one client: sends
"220 peer ready\\r\\n", reads "STARTTLS\\r\\n", answers "220 go ahead\\r\\n"
(with "inject", a plain "RSET\\r\\n" follows in the same write, the way an
attacker on the path would add it), then runs the TLS handshake as the
server, reads one line over TLS and answers "echo <line>\\n". Prints one
result line: "ok <version> <line>" or "error <reason>".
"""
import socket
import ssl
import sys

import tls_peer  # beside this file


def read_line(conn):
    return tls_peer.read_line(conn).rstrip(b"\r")


def main():
    cert, key = sys.argv[1], sys.argv[2]
    inject = len(sys.argv) > 3 and sys.argv[3] == "inject"
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(20)
    try:
        conn.sendall(b"220 peer ready\r\n")
        command = read_line(conn)
        if command != b"STARTTLS":
            raise ValueError("expected STARTTLS, got %r" % command)
        conn.sendall(b"220 go ahead\r\n" + (b"RSET\r\n" if inject else b""))
        tls = context.wrap_socket(conn, server_side=True)
        line = read_line(tls)
        tls.sendall(b"echo " + line + b"\n")
        print("ok", tls.version(), line.decode(), flush=True)
        try:
            tls.unwrap()
        except (OSError, ssl.SSLError):
            pass
    except Exception as error:  # the result line says what went wrong
        print("error", type(error).__name__, str(error).replace("\n", " "), flush=True)
    finally:
        conn.close()
        listener.close()


main()
