#!/usr/bin/env python3
"""A raw TCP peer on loopback for the stream transfer tests: it sees and
sends the exact bytes, with no UVO code on its side.

  listen-recv OUT            listen, print the port, accept one connection,
                             write every byte received until the peer closes
                             to OUT
  listen-reset-after N       listen, print the port, accept, read N bytes,
                             then reset the connection (SO_LINGER 0)
  listen-noread SECONDS      listen, print the port, accept and read nothing
                             for SECONDS, then close
  listen-noread-until PATH   listen, print the port, accept and read nothing
                             until the file PATH exists (60 s at most), then
                             close
  connect-send PORT IN       connect, send the bytes of IN, close
  connect-send-reset PORT N  connect, send N bytes, then reset the connection
"""
import os
import socket
import struct
import sys
import time


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    conn, _ = s.accept()
    s.close()
    return conn


def reset(conn):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def main():
    mode = sys.argv[1]
    if mode == "listen-recv":
        conn = listener()
        with open(sys.argv[2], "wb") as out:
            while True:
                data = conn.recv(1 << 16)
                if not data:
                    break
                out.write(data)
        conn.close()
    elif mode == "listen-reset-after":
        conn = listener()
        want = int(sys.argv[2])
        got = 0
        while got < want:
            data = conn.recv(min(1 << 16, want - got))
            if not data:
                break
            got += len(data)
        reset(conn)
    elif mode == "listen-noread":
        conn = listener()
        time.sleep(float(sys.argv[2]))
        conn.close()
    elif mode == "listen-noread-until":
        conn = listener()
        deadline = time.monotonic() + 60
        while not os.path.exists(sys.argv[2]) and time.monotonic() < deadline:
            time.sleep(0.02)
        conn.close()
    elif mode == "connect-send":
        conn = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        with open(sys.argv[3], "rb") as f:
            conn.sendall(f.read())
        conn.close()
    elif mode == "connect-send-reset":
        conn = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
        conn.sendall(b"x" * int(sys.argv[3]))
        time.sleep(0.2)
        reset(conn)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
