#!/usr/bin/env python3
"""A TLS peer for UVO's tests, on Python's ssl module.

server CERT KEY [MAXVERSION]   listens on 127.0.0.1, prints its port, serves
                               one client, prints what happened
client PORT CAFILE NAME        connects (verifying against CAFILE, asking
                               for NAME), prints what happened
hello PORT                     sends a client hello and closes at once,
                               prints "sent"
ending CERT KEY HOW SIZE       listens as server does, sends SIZE bytes to
                               its one client and ends the connection HOW:
                               "notify" (close alert, then FIN), "fin" (FIN
                               without a close alert) or "reset" (RST
                               without a close alert); prints "done"
greeter CERT KEY               listens as server does; once its one client's
                               handshake is done, sends "220 ready\r\n",
                               reads a line, answers "250 <line>", waits
                               for the client's end; prints "ok <line>"
greeted PORT CAFILE NAME       a client that waits for the server's first
                               line, sends "QUIT\r\n" and reads the answer;
                               prints "ok <first line> | <answer>"
upgrading PORT CAFILE NAME     a plain client that asks for TLS: sends
                               "STARTTLS\r\n", reads the answer, runs the
                               handshake as client, then acts as greeted
                               does over TLS
inject CERT KEY                listens as server does; after the handshake
                               sends "ready\n" over TLS, then the plain
                               bytes "plain text\r\n" onto the connection
                               outside TLS (as someone on the path would),
                               and keeps the connection open until the
                               client ends it; prints "done"
demand CERT KEY CAFILE         listens as server does, demanding a client
                               certificate: a client without one completes
                               its side of a TLS 1.3 handshake and then
                               gets the server's fatal alert; prints what
                               happened
finish PORT HOW [GO]           a client that takes its time: sends its hello
                               and prints "hello"; once the server's flight
                               is in, finishes the handshake and sends its
                               Finished, "request\\r\\n" and (HOW "notify")
                               its close alert in one write, then ends HOW
                               ("notify" or "fin": FIN, "reset": RST);
                               with GO, not before the file GO exists;
                               prints "done"

Both sides speak the same small exchange: the client sends "<n>\\n" and n
bytes; the server answers "<sha256 of the n bytes>\\n" and the same n bytes
reversed. Each side prints one result line: "ok <version> <cipher>
<peer CN or ->" or "error <reason>".
"""
import hashlib
import os
import socket
import ssl
import struct
import sys
import time


def pattern(n):
    return bytes((i * 7 + 3) & 0xFF for i in range(n))


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        part = conn.recv(1)
        if not part:
            raise EOFError("end before a line")
        line += part
    return line[:-1]


def read_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        part = conn.recv(min(65536, n - len(data)))
        if not part:
            raise EOFError("end after %d of %d bytes" % (len(data), n))
        data += part
    return bytes(data)


def peer_name(conn):
    cert = conn.getpeercert()
    if not cert:
        return "-"
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return "?"


def accept_one():
    """Listens on a free loopback port, prints it, returns the one client."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(20)
    raw, _ = listener.accept()
    raw.settimeout(20)
    return raw


def serve(cert, key, max_version=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if max_version == "1.2":
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    elif max_version == "1.3":
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    raw = accept_one()
    try:
        conn = context.wrap_socket(raw, server_side=True)
        n = int(read_line(conn))
        data = read_exactly(conn, n)
        conn.sendall(hashlib.sha256(data).hexdigest().encode() + b"\n" + data[::-1])
        print("ok", conn.version(), conn.cipher()[0], hashlib.sha256(data).hexdigest(), flush=True)
        try:
            conn.unwrap()
        except (ssl.SSLError, OSError):
            pass
    except Exception as e:  # the test reads the reason
        print("error", type(e).__name__, e, flush=True)


def hold_hello():
    """With TLS_PEER_HOLD_HELLO=SECONDS, a client connects and waits that
    long before its hello: the server's accept (4) is then seen before any
    handshake step can end it."""
    time.sleep(float(os.environ.get("TLS_PEER_HOLD_HELLO", "0")))


def connect(port, cafile, name, size):
    context = ssl.create_default_context(cafile=cafile)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            hold_hello()
            with context.wrap_socket(raw, server_hostname=name) as conn:
                data = pattern(size)
                conn.sendall(b"%d\n" % size + data)
                digest = read_line(conn).decode()
                back = read_exactly(conn, size)
                good = digest == hashlib.sha256(data).hexdigest() and back == data[::-1]
                print("ok" if good else "error mismatch", conn.version(), conn.cipher()[0], peer_name(conn),
                      flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)


def hello_and_go(port):
    context = ssl.create_default_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
        raw.sendall(outgoing.read())
    print("sent", flush=True)


def finish_and_end(port, how, go=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    raw.sendall(outgoing.read())
    print("hello", flush=True)
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            data = raw.recv(65536)
            if not data:
                raise EOFError("server ended the handshake")
            incoming.write(data)
    # With GO, the client's last flight waits until that file exists: the
    # server's side has then surely looked at the stream after its flight.
    while go is not None and not os.path.exists(go):
        time.sleep(0.005)
    tls.write(b"request\r\n")
    if how == "notify":
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass
    raw.sendall(outgoing.read())
    if how == "reset":
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    else:
        raw.shutdown(socket.SHUT_WR)
    # The server's answer, if any, is not read: only what it saw matters.
    # "done" only once the end (the reset too) is out.
    raw.close()
    print("done", flush=True)


def send_and_end(cert, key, how, size):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    conn = context.wrap_socket(accept_one(), server_side=True)
    conn.sendall(pattern(size))
    if how == "notify":
        # The close alert goes out; the peer's answer is not waited for.
        conn.setblocking(False)
        try:
            conn.unwrap()
        except ssl.SSLWantReadError:
            pass
        conn.close()
    elif how == "fin":
        # The TCP end alone: SSLSocket.shutdown sends no close alert.
        conn.shutdown(socket.SHUT_RDWR)
        conn.close()
    else:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    print("done", flush=True)


def greet(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    raw = accept_one()
    try:
        conn = context.wrap_socket(raw, server_side=True)
        conn.sendall(b"220 ready\r\n")
        line = read_line(conn).rstrip(b"\r")
        conn.sendall(b"250 " + line + b"\r\n")
        try:
            while conn.recv(65536):
                pass
        except (ssl.SSLError, OSError):
            pass
        print("ok", line.decode(), flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)


def greeted(port, cafile, name, upgrade=False):
    context = ssl.create_default_context(cafile=cafile)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            hold_hello()
            if upgrade:
                raw.sendall(b"STARTTLS\r\n")
                read_line(raw)
            with context.wrap_socket(raw, server_hostname=name) as conn:
                first = read_line(conn).rstrip(b"\r").decode()
                conn.sendall(b"QUIT\r\n")
                answer = read_line(conn).rstrip(b"\r").decode()
                print("ok", first, "|", answer, flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)


def inject_plain(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)
    raw = accept_one()
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            raw.sendall(outgoing.read())
            data = raw.recv(65536)
            if not data:
                print("error end during the handshake", flush=True)
                return
            incoming.write(data)
    tls.write(b"ready\n")
    raw.sendall(outgoing.read())
    raw.sendall(b"plain text\r\n")
    try:
        while raw.recv(65536):
            pass
    except OSError:
        pass
    print("done", flush=True)


def demand_certificate(cert, key, cafile):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.minimum_version = ssl.TLSVersion.TLSv1_3
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(cafile)
    raw = accept_one()
    try:
        with context.wrap_socket(raw, server_side=True) as conn:
            print("ok", conn.version(), flush=True)
    except Exception as e:
        print("error", type(e).__name__, e, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "greeter":
        greet(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] in ("greeted", "upgrading"):
        greeted(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[1] == "upgrading")
        sys.exit(0)
    if sys.argv[1] == "inject":
        inject_plain(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] == "demand":
        demand_certificate(sys.argv[2], sys.argv[3], sys.argv[4])
        sys.exit(0)
    if sys.argv[1] == "finish":
        finish_and_end(int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    elif sys.argv[1] == "ending":
        send_and_end(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1] == "hello":
        hello_and_go(int(sys.argv[2]))
    elif sys.argv[1] == "server":
        serve(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        connect(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) > 5 else 1000)
