#!/usr/bin/python3
"""Starts test peers on the Linux side for Windows programs running under Wine.

Under Wine a Windows process cannot start a Linux program and read its
output, so the Windows tests and uvo-host.exe ask this service instead: it
listens on 127.0.0.1, runs each asked-for command (bash -c COMMAND, or an
argument vector) in the asker's folder and environment, and relays its
standard input, output, error and exit status over the connection.

  launcher.py start STATE_DIR   starts the service in the background and
                                writes STATE_DIR/launcher (port, secret, pid)
  launcher.py stop STATE_DIR    stops it and every command it still runs

A request is one JSON line: {"secret", "command" or "argv", "cwd", "env",
"stdin" (pipe it, else /dev/null), "merge_stderr", "wait_output" (the exit
is reported once the output ends, as popen's reader sees it; else as soon
as the process ends, as system() does)}. Then frames both ways, a type byte
and a 4-byte big-endian length before the bytes:
  to the service:  I (input bytes), E (end of input), K (stop the command)
  from it:         O (output), R (error output), X ("exit N" or "signal N")
The service ends a command's process group when its asker goes away.
"""

import json
import os
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

# Names a Windows process has of its own (Wine makes them): never passed on
# to a Linux command, which keeps the service's own.
WINDOWS_NAMES = {
    "PATH", "PATHEXT", "TEMP", "TMP", "COMSPEC", "SYSTEMROOT", "WINDIR", "SYSTEMDRIVE",
    "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432", "COMMONPROGRAMFILES",
    "COMMONPROGRAMFILES(X86)", "COMMONPROGRAMW6432", "PROGRAMDATA", "ALLUSERSPROFILE",
    "APPDATA", "LOCALAPPDATA", "USERPROFILE", "PUBLIC", "COMPUTERNAME", "USERDOMAIN",
    "USERNAME", "LOGONSERVER", "HOMEDRIVE", "HOMEPATH", "OS", "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL", "PROCESSOR_REVISION",
    "DRIVERDATA", "ONEDRIVE", "SESSIONNAME", "WINELOADERNOEXEC", "WINEDLLOVERRIDES",
}


# Process groups of the commands running now, ended with the service.
RUNNING = set()
RUNNING_LOCK = threading.Lock()


def end_running(*_):
    with RUNNING_LOCK:
        for pid in RUNNING:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
    os._exit(0)


def send_frame(conn, lock, kind, data=b""):
    with lock:
        conn.sendall(kind + struct.pack(">I", len(data)) + data)


def environment(asked):
    env = dict(os.environ)
    for name, value in asked.items():
        if name.upper() in WINDOWS_NAMES or name.upper().startswith("WINE") or name.startswith("="):
            continue
        if len(value) > 2 and value[1] == ":" and value[2] == "\\":
            continue  # a Windows path (Wine's view of a variable)
        env[name] = value
    return env


def serve(conn, secret):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    reader = conn.makefile("rb")
    line = reader.readline(1 << 20)
    try:
        request = json.loads(line)
    except ValueError:
        conn.close()
        return
    if not secrets.compare_digest(str(request.get("secret", "")), secret):
        conn.close()
        return
    lock = threading.Lock()
    args = request["argv"] if "argv" in request else ["/bin/bash", "-c", request["command"]]
    cwd = request.get("cwd") or None
    if cwd is not None and not os.path.isdir(cwd):
        cwd = None
    try:
        proc = subprocess.Popen(
            args, cwd=cwd, env=environment(request.get("env", {})), start_new_session=True,
            stdin=subprocess.PIPE if request.get("stdin") else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT if request.get("merge_stderr") else subprocess.PIPE)
    except OSError as e:
        send_frame(conn, lock, b"R", ("launcher: %s: %s\n" % (args[0], e.strerror)).encode())
        send_frame(conn, lock, b"X", b"exit 127")
        conn.close()
        return

    with RUNNING_LOCK:
        RUNNING.add(proc.pid)

    def stop_group():
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass

    def relay_output(stream, kind):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else os.read(stream.fileno(), 65536)
            if not data:
                break
            try:
                send_frame(conn, lock, kind, data)
            except OSError:
                stop_group()
                break

    relays = [threading.Thread(target=relay_output, args=(proc.stdout, b"O"), daemon=True)]
    if proc.stderr is not None:
        relays.append(threading.Thread(target=relay_output, args=(proc.stderr, b"R"), daemon=True))
    for t in relays:
        t.start()

    def relay_input():
        # Frames from the asker; its going away ends the command's group.
        while True:
            head = reader.read(5)
            if not head or len(head) < 5:
                # The asker went: a command still running goes with it
                # (what a finished one left in the background stays).
                if proc.poll() is None:
                    stop_group()
                return
            kind, n = head[:1], struct.unpack(">I", head[1:])[0]
            data = reader.read(n) if n else b""
            if kind == b"I" and proc.stdin is not None:
                try:
                    proc.stdin.write(data)
                    proc.stdin.flush()
                except OSError:
                    pass
            elif kind == b"E" and proc.stdin is not None:
                try:
                    proc.stdin.close()
                except OSError:
                    pass
            elif kind == b"K":
                stop_group()

    threading.Thread(target=relay_input, daemon=True).start()
    status = proc.wait()
    with RUNNING_LOCK:
        RUNNING.discard(proc.pid)
    if request.get("wait_output", True):
        for t in relays:
            t.join()
    else:
        # system(): the process is over; what it left running in the
        # background may keep the pipes, and is not waited for.
        for t in relays:
            t.join(0.2)
    end = b"signal %d" % -status if status < 0 else b"exit %d" % status
    try:
        send_frame(conn, lock, b"X", end)
        # The asker closes first; then the connection goes.
        conn.settimeout(60)
        while conn.recv(65536):
            pass
    except OSError:
        pass
    conn.close()


def run_service(state_dir, ready_fd):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    secret = secrets.token_hex(16)
    state = os.path.join(state_dir, "launcher")
    partial = state + ".new"
    fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("%d %s %d\n" % (listener.getsockname()[1], secret, os.getpid()))
    os.rename(partial, state)
    signal.signal(signal.SIGTERM, end_running)
    os.write(ready_fd, b"ready\n")
    os.close(ready_fd)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, secret), daemon=True).start()


def stop(state_dir):
    state = os.path.join(state_dir, "launcher")
    try:
        with open(state) as f:
            pid = int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        pass
    os.remove(state)


def start(state_dir):
    os.makedirs(state_dir, exist_ok=True)
    stop(state_dir)  # one left by a run that was stopped
    ready_read, ready_write = os.pipe()
    if os.fork() == 0:
        os.close(ready_read)
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        log = os.open(os.path.join(state_dir, "launcher.log"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
        null = os.open(os.devnull, os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(log, 1)
        os.dup2(log, 2)
        try:
            run_service(state_dir, ready_write)
        finally:
            os._exit(1)
    os.close(ready_write)
    with os.fdopen(ready_read) as ready:
        said = ready.readline()
    if said.strip() != "ready":
        sys.exit("launcher did not start (see %s/launcher.log)" % state_dir)
    print("launcher started")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    if sys.argv[1] == "start":
        start(sys.argv[2])
    else:
        stop(sys.argv[2])
