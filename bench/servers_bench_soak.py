#!/usr/bin/env python3
"""Soak of the example server: examples/http_server.lua serving for ever
(CONNECTIONS 0) answers ROUNDS x PER_ROUND GETs from CLIENTS client threads,
one connection each. After each round the same clients make PER_ROUND / 5
GETs of Python's ThreadingHTTPServer serving the same folder, the peer that
shows what the machine's load did to the round. Each round prints both
rates, their ratio and the server's resident memory; at the end the last
round against the first. A server that keeps what each connection left
behind shows it as growing memory and a falling ratio.

Then the same on kept connections: KEPT_ROUNDS rounds of KEPT_PER_ROUND
GETs, each client making its share on one connection (HTTP/1.1 keep-alive,
Python's http.client), 100,000 requests by default; the peer's rounds here
are one fifth as long too (ThreadingHTTPServer speaks HTTP/1.0 and closes
each connection, so this ratio is not one of like for like: what matters is
that it and the memory stay flat).

    bench/servers_bench_soak.py UVO_HOST [ROUNDS] [PER_ROUND] [CLIENTS] [KEPT_ROUNDS] [KEPT_PER_ROUND] [KEPT_CLIENTS]

Defaults: 10 rounds of 5,000 connections (50,000), 8 clients, 10 rounds of
10,000 kept-connection GETs (100,000) from 50 clients.
"""
import http.client
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


PEER = """
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
print("listening on", server.server_address[1], flush=True)
server.serve_forever()
"""


def start(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    return process, int(process.stdout.readline().split()[-1])


def round_of(port, total, clients, kept=False):
    """Requests per second and failures; kept: each client keeps one
    connection for all of its requests (reconnecting only when the server
    closed it)."""
    failures = []
    share = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]

    def run(count):
        c = None
        for _ in range(count):
            try:
                if c is None:
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", "/page.html")
                r = c.getresponse()
                if r.status != 200 or len(r.read()) != 1024:
                    failures.append(r.status)
                if not kept or r.will_close:
                    c.close()
                    c = None
            except (OSError, http.client.HTTPException) as e:
                failures.append(repr(e))
                if c is not None:
                    c.close()
                c = None
        if c is not None:
            c.close()

    workers = [threading.Thread(target=run, args=(n,)) for n in share]
    start = time.monotonic()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return total / (time.monotonic() - start), failures


def main():
    uvo_host = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    per_round = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    clients = int(sys.argv[4]) if len(sys.argv) > 4 else 8
    kept_rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    kept_per_round = int(sys.argv[6]) if len(sys.argv) > 6 else 10000
    kept_clients = int(sys.argv[7]) if len(sys.argv) > 7 else 50
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "page.html"), "wb") as f:
            f.write(b"x" * 1024)
        server, port = start([uvo_host, os.path.join(HERE, "..", "examples", "http_server.lua"), folder, "0", "0"])
        peer, peer_port = start([sys.executable, "-c", PEER, folder])
        try:
            for kept, count, size, users in ((False, rounds, per_round, clients),
                                              (True, kept_rounds, kept_per_round, kept_clients)):
                print("kept connections (keep-alive)" if kept else "one connection per request")
                print(f"{'round':>5} {'requests':>11} {'UVO req/s':>9} {'Python':>7} {'ratio':>5} {'RSS MB':>7} "
                      f"{'threads':>7} failed")
                rows = []
                for i in range(1, count + 1):
                    rate, failures = round_of(port, size, users, kept)
                    peer_rate, peer_failures = round_of(peer_port, max(size // 5, 1), users, kept)
                    rows.append((rate / peer_rate, rss_kb(server.pid)))
                    print(f"{i:>5} {i * size:>11} {rate:>9.0f} {peer_rate:>7.0f} {rows[-1][0]:>5.2f} "
                          f"{rows[-1][1] / 1024:>7.1f} {threads(server.pid):>7} {len(failures)} "
                          f"{failures[:2] if failures else ''}"
                          f"{' (Python: %d)' % len(peer_failures) if peer_failures else ''}", flush=True)
                (ratio1, rss1), (ratio_n, rss_n) = rows[0], rows[-1]
                print(f"last round / first: UVO/Python ratio {ratio_n / ratio1:.2f}, RSS {rss_n / rss1:.2f} "
                      f"({(rss_n - rss1) / 1024:+.1f} MB)", flush=True)
        finally:
            for process in (server, peer):
                process.terminate()
                process.wait()


if __name__ == "__main__":
    main()
