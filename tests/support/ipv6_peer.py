#!/usr/bin/env python3
"""Peers of either address family for the IPv6 tests, written with Python's
socket module only (no UVO code on this side). Every mode that listens
prints its port first; each ends by itself, at the latest after 60 s.

  has-loopback             print "yes" when an IPv6 socket can bind ::1
  echo-server HOST [PORT]  listen on HOST (AF_INET6 for an IPv6 literal),
                           accept one connection, answer each line received
                           with "HOST got LINE", then close once the peer did
  client HOST PORT LINE    connect (the family of HOST), send LINE and a LF,
                           print the line that comes back
  udp-echo HOST            a datagram socket on HOST: send every datagram
                           back to its sender prefixed with "echo:", until
                           "stop" arrives
  udp-send HOST PORT TEXT  send one datagram TEXT to HOST PORT from a new
                           socket of HOST's family, print its port
  stalled HOST DONE        listen on HOST with a backlog that is full: a
                           connect to the port printed never completes
                           while this runs (until the file DONE exists);
                           prints "stalled" once the backlog is full
"""
import os
import select
import socket
import sys
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def listener(host, port=0, backlog=1):
    s = socket.socket(family(host), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(backlog)
    print(s.getsockname()[1], flush=True)
    return s


def echo_server(host, port=0):
    s = listener(host, port)
    s.settimeout(60)
    conn, _ = s.accept()
    s.close()
    conn.settimeout(60)
    pending = b""
    while True:
        data = conn.recv(4096)
        if not data:
            break
        pending += data
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            conn.sendall(host.encode() + b" got " + line + b"\n")
    conn.close()


def client(host, port, line):
    c = socket.create_connection((host, int(port)), timeout=60)
    c.sendall(line.encode() + b"\n")
    got = b""
    while not got.endswith(b"\n"):
        data = c.recv(4096)
        if not data:
            break
        got += data
    print(got.decode().rstrip("\n"), flush=True)
    c.close()


def udp_echo(host):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.bind((host, 0))
    print(s.getsockname()[1], flush=True)
    s.settimeout(60)
    while True:
        data, sender = s.recvfrom(4096)
        if data == b"stop":
            break
        s.sendto(b"echo:" + data, sender)


def udp_send(host, port, text):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    s.bind((host, 0))
    print(s.getsockname()[1], flush=True)
    s.sendto(text.encode(), (host, int(port)))


def stalled(host, done):
    # One connection fills a backlog of 0 (the system keeps one); the next
    # connects are left waiting: their handshakes are not answered.
    s = listener(host, 0, 0)
    port = s.getsockname()[1]
    fillers = []
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        c = socket.socket(family(host), socket.SOCK_STREAM)
        c.setblocking(False)
        c.connect_ex((host, port))
        fillers.append(c)
        _, writable, _ = select.select([], [c], [], 0.5)
        if not writable:
            break
    print("stalled", flush=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not os.path.exists(done):
        time.sleep(0.1)


def main():
    mode, args = sys.argv[1], sys.argv[2:]
    if mode == "has-loopback":
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.bind(("::1", 0))
            print("yes")
        except OSError:
            print("no")
    elif mode == "echo-server":
        echo_server(args[0], int(args[1]) if len(args) > 1 else 0)
    elif mode == "client":
        client(*args)
    elif mode == "udp-echo":
        udp_echo(args[0])
    elif mode == "udp-send":
        udp_send(*args)
    elif mode == "stalled":
        stalled(*args)


main()
