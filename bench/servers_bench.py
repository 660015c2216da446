#!/usr/bin/env python3
"""Servers benchmark: connections accepted and answered per second.

UVO: a pool of listening streams on one loopback port, each held and served
by a host process of the stand-in (bench/servers_bench_server.lua run by
uvo-host), answering one line per connection. Peer: Python's asyncio server
answering the same line. Both are driven in the same run by the same client
(bench_connect_client, C++), which opens CONNECTIONS connections with at most
CONCURRENCY at a time and reads each line to the server's close.

    bench/servers_bench.py [--bin build/normal/bin] [--connections 10000]
        [--concurrency 1,16] [--processes 16] [--wait wait,fixed6,delay]
        [--rounds 3]

Prints, per round and arrangement: connections per second, the server's CPU
time per connection and its CPU use while idle (a waiting server that spins
shows it there), the ratio UVO / asyncio, and the machine's load.
Not run by ctest.
"""
import argparse
import os
import subprocess
import sys
import time

LINE = "hello from the server"
HERE = os.path.dirname(os.path.abspath(__file__))
ASYNCIO_SERVER = r'''
import asyncio, sys
LINE = (sys.argv[1] + "\r\n").encode()
async def answer(reader, writer):
    writer.write(LINE)
    writer.close()
async def main():
    server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=100)
    print("listening on", server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()
asyncio.run(main())
'''


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User + system CPU time of a process and its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(command):
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline().split()
    if len(first) < 3 or first[0] != "listening":
        process.kill()
        raise RuntimeError(f"{command[0]} did not start: {first}")
    return process, int(first[2])


def drive(client, port, connections, concurrency):
    out = subprocess.run([client, str(port), str(connections), str(concurrency), LINE + "\r\n"],
                         capture_output=True, text=True, timeout=600)
    values = dict(item.split("=") for item in out.stdout.split())
    if out.returncode != 0:
        raise RuntimeError(f"client: {out.stdout} {out.stderr}")
    return float(values["per_second"])


def measure(command, client, connections, concurrency, warmup, ends_itself):
    """Connections per second, server CPU ms per connection, idle CPU share."""
    process, port = start(command)
    try:
        drive(client, port, warmup, concurrency)
        idle0 = cpu_seconds(process.pid)
        time.sleep(1.0)
        idle = cpu_seconds(process.pid) - idle0
        cpu0 = cpu_seconds(process.pid)
        rate = drive(client, port, connections, concurrency)
        cpu = cpu_seconds(process.pid) - cpu0
    finally:
        if not ends_itself:
            process.kill()
        if process.poll() is None:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    return rate, cpu * 1000.0 / connections, idle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "normal", "bin"))
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--concurrency", default="1,16")
    parser.add_argument("--processes", default="16")
    parser.add_argument("--wait", default="wait,fixed6,delay")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--warmup", type=int, default=200)
    args = parser.parse_args()
    host = os.path.join(args.bin, "uvo-host")
    client = os.path.join(args.bin, "bench_connect_client")
    script = os.path.join(HERE, "servers_bench_server.lua")
    total = args.connections + args.warmup

    print("arrangement: one uvo-host, a pool of listening streams on one loopback port, one host process "
          "per stream, one line answered per connection; peer: Python asyncio start_server answering the "
          f"same line; same C++ client, {args.connections} connections per measurement")
    for concurrency in [int(c) for c in args.concurrency.split(",")]:
        for round_ in range(1, args.rounds + 1):
            peer, peer_cpu, peer_idle = measure([sys.executable, "-c", ASYNCIO_SERVER, LINE], client,
                                                args.connections, concurrency, args.warmup, False)
            print(f"concurrency {concurrency} round {round_}: asyncio {peer:8.0f} conn/s "
                  f"cpu {peer_cpu:.3f} ms/conn idle cpu {peer_idle:.2f} s/s | load {load()}", flush=True)
            for processes in [int(p) for p in args.processes.split(",")]:
                for wait in args.wait.split(","):
                    command = [host, script, str(processes), str(total), wait, LINE]
                    rate, cpu, idle = measure(command, client, args.connections, concurrency, args.warmup, True)
                    print(f"  UVO {processes:3d} processes, wait {wait:6s}: {rate:8.0f} conn/s "
                          f"cpu {cpu:.3f} ms/conn idle cpu {idle:.2f} s/s ratio {rate / peer:.2f} "
                          f"| load {load()}", flush=True)


if __name__ == "__main__":
    main()
