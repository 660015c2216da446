#!/usr/bin/env python3
"""Example server benchmark: GETs of a 1 KB file per second on kept
connections, examples/http_server.lua against nginx (one worker), in the
same run, each server pinned to the same one core (taskset), the clients on
the other cores.

Clients: ApacheBench with keep-alive (`ab -k -c 50`, HTTP/1.0 with
"Connection: Keep-Alive") and wrk (HTTP/1.1, 50 connections, one thread).
Each round measures nginx then UVO under ab, then both under wrk.

    bench/http_server_bench.py [--bin build/normal/bin] [--rounds 3]
        [--requests 20000] [--seconds 5] [--concurrency 50]

Prints per round and client: both rates, the share of kept requests (ab),
the ratio UVO / nginx as a RATIO line (bench/ratio_line.h's form), and the
load average; the core the servers ran on and the cores the machine has.
Not run by ctest.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/nginx.err;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {folder}/body;
    proxy_temp_path {folder}/proxy;
    fastcgi_temp_path {folder}/fastcgi;
    uwsgi_temp_path {folder}/uwsgi;
    scgi_temp_path {folder}/scgi;
    keepalive_requests 1000000;
    keepalive_timeout 5s;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {folder}/www;
    }}
}}
"""


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10):
    import socket
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def start_uvo(host, folder, core):
    process = subprocess.Popen(["taskset", "-c", str(core), host, os.path.join(HERE, "..", "examples", "http_server.lua"),
                                os.path.join(folder, "www")], stdout=subprocess.PIPE, text=True)
    port = int(process.stdout.readline().split()[-1])
    return process, port


def start_nginx(folder, core):
    port = free_port()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(folder=folder, port=port))
    process = subprocess.Popen(["taskset", "-c", str(core), shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf,
                                "-p", folder], stderr=subprocess.DEVNULL)
    wait_listening(port)
    return process, port


def ab(clients, port, requests, concurrency):
    out = subprocess.run(["taskset", "-c", clients, "ab", "-k", "-q", "-n", str(requests), "-c", str(concurrency),
                          f"http://127.0.0.1:{port}/page.html"], capture_output=True, text=True, timeout=600).stdout
    rate = float(re.search(r"Requests per second:\s+([\d.]+)", out).group(1))
    kept = int(re.search(r"Keep-Alive requests:\s+(\d+)", out).group(1))
    failed = int(re.search(r"Failed requests:\s+(\d+)", out).group(1))
    non2xx = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return rate, f"kept {kept}/{requests} failed {failed}{' non-2xx ' + non2xx.group(1) if non2xx else ''}"


def wrk(clients, port, seconds, concurrency):
    out = subprocess.run(["taskset", "-c", clients, "wrk", "-t1", f"-c{concurrency}", f"-d{seconds}s",
                          f"http://127.0.0.1:{port}/page.html"], capture_output=True, text=True, timeout=600).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rate, errors.group(0) if errors else "no errors"


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "normal", "bin"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--concurrency", type=int, default=50)
    args = parser.parse_args()
    host = os.path.join(args.bin, "uvo-host")
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 2:
        sys.exit("needs two cores: one for the servers, one for the clients")
    core, clients = cores[-1], ",".join(str(c) for c in cores[:-1])
    print(f"arrangement: 1 KB GET, {args.concurrency} kept connections; each server pinned to core {core}, clients "
          f"on cores {clients}; {os.cpu_count()} cores on the machine (shared); UVO examples/http_server.lua, "
          "peer nginx with one worker")
    with tempfile.TemporaryDirectory() as folder:
        os.mkdir(os.path.join(folder, "www"))
        with open(os.path.join(folder, "www", "page.html"), "wb") as f:
            f.write(b"x" * 1024)
        for round_ in range(1, args.rounds + 1):
            for client in ("ab", "wrk"):
                rates = {}
                for name, starter in (("nginx", lambda: start_nginx(folder, core)),
                                      ("UVO", lambda: start_uvo(host, folder, core))):
                    process, port = starter()
                    try:
                        if client == "ab":
                            ab(clients, port, min(2000, args.requests), args.concurrency)  # warm-up
                            rates[name] = ab(clients, port, args.requests, args.concurrency)
                        else:
                            rates[name] = wrk(clients, port, args.seconds, args.concurrency)
                    finally:
                        stop(process)
                ratio = rates["UVO"][0] / rates["nginx"][0]
                print(f"round {round_} {client:4s}: UVO {rates['UVO'][0]:9.0f} req/s ({rates['UVO'][1]})  nginx "
                      f"{rates['nginx'][0]:9.0f} req/s ({rates['nginx'][1]})  ratio {ratio:.3f} | load {load()}",
                      flush=True)
                what = "ab -k -c %d" % args.concurrency if client == "ab" else "wrk -c %d" % args.concurrency
                print(f"RATIO\texample http server: 1 KB GET, {what}\tone core, round {round_}\tnginx, one worker\t"
                      f"{ratio:.3f}", flush=True)


if __name__ == "__main__":
    main()
