#!/usr/bin/env python3
"""A server that answers each request after a fixed delay, as a server a few
milliseconds away does: the latency tests and the latency benchmark talk to
it, and Python's own client measures the same exchanges beside UVO's.

  serve DELAY_MS PORTFILE      write "TCP_PORT UDP_PORT" into PORTFILE, then
                               answer: on TCP each line ("...\\n") with "re:"
                               and the line, on UDP each datagram with "re:"
                               and its bytes, DELAY_MS after it came (every
                               connection and datagram on its own, many at
                               once). Ends when standard input closes, or
                               after ten minutes.
  client TCP_PORT UDP_PORT KIND COUNT [CLIENTS]
                               Python's own exchanges with such a server:
                               KIND tcp or udp, COUNT exchanges one at a
                               time in each of CLIENTS threads (1); prints
                               the mean seconds per exchange and the CPU
                               seconds the process used.
"""
import asyncio
import os
import socket
import sys
import threading
import time


class Datagrams(asyncio.DatagramProtocol):
    def __init__(self, delay):
        self.delay = delay
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, address):
        loop = asyncio.get_running_loop()
        loop.call_later(self.delay, self.transport.sendto, b"re:" + data, address)


async def serve(delay, port_file):
    loop = asyncio.get_running_loop()

    async def line_client(reader, writer):
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                loop.call_later(delay, writer.write, b"re:" + line)
        except (ConnectionError, OSError):
            pass
        writer.close()

    server = await asyncio.start_server(line_client, "127.0.0.1", 0, backlog=128)
    transport, _ = await loop.create_datagram_endpoint(lambda: Datagrams(delay), local_addr=("127.0.0.1", 0))
    tcp_port = server.sockets[0].getsockname()[1]
    udp_port = transport.get_extra_info("sockname")[1]
    with open(port_file + ".part", "w") as f:
        f.write("%d %d\n" % (tcp_port, udp_port))
    os.replace(port_file + ".part", port_file)
    stdin_closed = loop.create_future()

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(stdin_closed.set_result, None)

    threading.Thread(target=watch_stdin, daemon=True).start()
    await asyncio.wait_for(stdin_closed, 600)
    server.close()
    transport.close()


def client(tcp_port, udp_port, kind, count, clients):
    times = []

    def run():
        if kind == "tcp":
            s = socket.create_connection(("127.0.0.1", tcp_port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            f = s.makefile("rb")
            t0 = time.monotonic()
            for i in range(count):
                s.sendall(b"q%d\n" % i)
                assert f.readline() == b"re:q%d\n" % i
        else:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            t0 = time.monotonic()
            for i in range(count):
                s.sendto(b"q%d" % i, ("127.0.0.1", udp_port))
                assert s.recv(2048) == b"re:q%d" % i
        times.append((time.monotonic() - t0) / count)
        s.close()

    cpu0 = time.process_time()
    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%.6f %.6f" % (sum(times) / len(times), time.process_time() - cpu0), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        try:
            asyncio.run(serve(float(sys.argv[2]) / 1000, sys.argv[3]))
        except asyncio.TimeoutError:
            pass
    elif sys.argv[1] == "client":
        client(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]),
               int(sys.argv[6]) if len(sys.argv) > 6 else 1)
    else:
        sys.exit("unknown mode " + sys.argv[1])
