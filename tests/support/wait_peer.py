#!/usr/bin/env python3
"""Peers for the wait tests: TLS peers that misbehave in ways UVO must
survive without stalling the host.

  hello-noread PORT SECONDS    connect with a small receive buffer, send a
                               TLS client hello, read nothing for SECONDS
  close-alert CERT KEY SECONDS listen, print the port, accept one TLS
                               client, send "abc" and the close alert,
                               keep TCP open for SECONDS (or until the
                               client's alert: then print "peer-alert")
  read-later CERT KEY GOFILE   listen with a small receive buffer, print the
                               port, accept one TLS client, read nothing
                               until GOFILE exists, then read to the end
                               and print what came, runs of "x" as "x*"
"""
import os
import re
import socket
import ssl
import sys
import time


def hello_noread(port, seconds):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(outgoing.read())
    time.sleep(seconds)
    s.close()


def close_alert(certificate, key, seconds):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    tls = context.wrap_socket(conn, server_side=True)
    tls.sendall(b"abc")
    tls.setblocking(False)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            tls.unwrap()  # sends the alert, then waits for the client's
            print("peer-alert", flush=True)
            break
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
            time.sleep(0.01)
        except (ssl.SSLError, OSError):
            break
    time.sleep(max(0.0, deadline - time.monotonic()))
    conn.close()


def read_later(certificate, key, go_file):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    tls = context.wrap_socket(conn, server_side=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.02)
    got = bytearray()
    tls.settimeout(20)
    try:
        while True:
            piece = tls.recv(65536)
            if not piece:
                break
            got += piece
    except (ssl.SSLError, OSError) as error:
        got += b"<" + str(error).encode() + b">"
    print(re.sub(rb"x+", b"x*", bytes(got)).decode("latin-1"), flush=True)
    conn.close()


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "hello-noread":
        hello_noread(int(sys.argv[2]), float(sys.argv[3]))
    elif mode == "close-alert":
        close_alert(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif mode == "read-later":
        read_later(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("unknown mode " + mode)
