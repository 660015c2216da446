#!/usr/bin/python3
"""DNS servers on loopback for the name tests.

  dns_peer.py dnsmasq [PORT]  dnsmasq (a real DNS server) on 127.0.0.1 and ::1
                              at PORT (a free one when left out), serving the
                              zone uvo.test below and nothing else
  dns_peer.py silent [PORT]   a UDP and TCP server on 127.0.0.1 that reads
                              every query and never answers
  dns_peer.py getaddrinfo NAME...
                              each name's addresses as Python's
                              socket.getaddrinfo gives them (the system's
                              resolver), one line per name

Each prints "PORT PID" once it serves and lets go of its output; the caller
ends it with `kill PID`. Every server ends by itself after 10 minutes.
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

ZONE_NAMES = 1000  # n0.uvo.test ... n999.uvo.test, for the many-names tests

HOSTS = """\
192.0.2.10 web.uvo.test
2001:db8::10 web.uvo.test
192.0.2.11 v4only.uvo.test
2001:db8::12 v6only.uvo.test
127.0.0.1 loop.uvo.test
"""

CONFIG = """\
no-resolv
no-hosts
no-daemon
bind-interfaces
listen-address=127.0.0.1,::1
local=/uvo.test/
addn-hosts={hosts}
mx-host=uvo.test,mx2.uvo.test,20
mx-host=uvo.test,mx1.uvo.test,10
mx-host=uvo.test,mx3.uvo.test,30
mx-host=uvo.test,mx1b.uvo.test,10
txt-record=uvo.test,"v=spf1 ip4:192.0.2.0/24 -all"
txt-record=uvo.test,"part one ","part two"
txt-record=_dmarc.uvo.test,"v=DMARC1; p=reject"
txt-record=big.uvo.test,{big}
srv-host=_imap._tcp.uvo.test,imap.uvo.test,143,10,60
srv-host=_imap._tcp.uvo.test,imap2.uvo.test,993,0,5
srv-host=_imap._tcp.uvo.test,imap3.uvo.test,1143,10,40
cache-size=0
"""


def free_port():
    """A port free for UDP and TCP on both loopbacks right now."""
    while True:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        others = []
        try:
            for family, kind, host in ((socket.AF_INET, socket.SOCK_STREAM, "127.0.0.1"),
                                       (socket.AF_INET6, socket.SOCK_DGRAM, "::1"),
                                       (socket.AF_INET6, socket.SOCK_STREAM, "::1")):
                s = socket.socket(family, kind)
                others.append(s)
                s.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            probe.close()
            for s in others:
                s.close()


def let_go(port, pid):
    sys.stdout.write("%d %d\n" % (port, pid))
    sys.stdout.flush()
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.dup2(null, 2)


def run_dnsmasq(port):
    folder = tempfile.mkdtemp(prefix="uvo-dns-")
    hosts = os.path.join(folder, "hosts")
    with open(hosts, "w") as f:
        f.write(HOSTS)
        for i in range(ZONE_NAMES):
            # Loopback addresses nobody listens on: a connect to one is refused at once.
            f.write("127.1.%d.%d n%d.uvo.test\n" % (i // 256, i % 256, i))
    # Four strings of 150 bytes: over 512 bytes, so a UDP answer is cut (TC)
    # and the resolver asks again over TCP.
    big = ",".join('"%s"' % (chr(ord("a") + i) * 150) for i in range(4))
    config = os.path.join(folder, "dnsmasq.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(hosts=hosts, big=big))
    user = ["--user=root"] if os.getuid() == 0 else []
    server = subprocess.Popen(["timeout", "600", "dnsmasq", "--conf-file=" + config, "--port=%d" % port,
                               "--pid-file=", "--log-facility=-"] + user,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    deadline = time.time() + 10
    while time.time() < deadline:
        if server.poll() is not None:
            sys.exit("dnsmasq ended with %d" % server.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            socket.create_connection(("::1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    let_go(port, server.pid)


def run_silent(port):
    if port == 0:
        port = free_port()
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", port))
    tcp.listen(64)
    if os.fork() != 0:
        os._exit(0)
    os.setsid()
    let_go(port, os.getpid())

    def swallow(connection):
        with connection:
            while connection.recv(4096):
                pass

    def accept():
        while True:
            connection, _ = tcp.accept()
            threading.Thread(target=swallow, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    end = time.time() + 600
    udp.settimeout(1)
    while time.time() < end:
        try:
            udp.recvfrom(4096)
        except socket.timeout:
            pass


if __name__ == "__main__":
    if sys.argv[1] == "dnsmasq":
        run_dnsmasq(int(sys.argv[2]) if len(sys.argv) > 2 else free_port())
    elif sys.argv[1] == "silent":
        run_silent(int(sys.argv[2]) if len(sys.argv) > 2 else 0)
    elif sys.argv[1] == "getaddrinfo":
        for name in sys.argv[2:]:
            seen = []
            try:
                for info in socket.getaddrinfo(name, None, socket.AF_UNSPEC, socket.SOCK_STREAM):
                    if info[4][0] not in seen:
                        seen.append(info[4][0])
            except socket.gaierror:
                pass
            print(" ".join(seen))
    else:
        sys.exit(__doc__)
