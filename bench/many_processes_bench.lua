-- Request/response throughput of many host processes, each with a stream of
-- its own: N processes (1, 8, 64 and 256 by default) each connect to an
-- echo server on loopback and then, for SECONDS, send a 16-byte line and
-- receive it back (UVO_StreamSendText, UVO_StreamReceiveBLOB up to LF). The
-- total round trips a second at N processes over those of one process is
-- the ratio (1.00: the hand-overs between processes and their waits cost
-- nothing). The echo server is outside uvo-host: Python, four processes
-- sharing the port (SO_REUSEPORT), each an epoll loop, so that it is not
-- what limits (its own rate at the same N from a C-like client is not
-- measured: compare the rates at 1 process with bench_net's plain loop).
--
--   uvo-host bench/many_processes_bench.lua [SECONDS] [N,N,...]
--
-- Prints one line per N with the load average, and RATIO lines
-- (bench/ratio_line.h's form). Not run by ctest.
local SECONDS = tonumber(arg[1] or "3")
local COUNTS = {}
for n in (arg[2] or "1,8,64,256"):gmatch("%d+") do COUNTS[#COUNTS + 1] = tonumber(n) end
local LINE = "0123456789abcde\n"

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function load()
  return sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)")
end

local ECHO = [[
import os, select, socket, sys
port = int(sys.argv[1])
def serve():
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    l.bind(("127.0.0.1", port)); l.listen(1024); l.setblocking(False)
    ep = select.epoll(); ep.register(l.fileno(), select.EPOLLIN); conns = {}
    while True:
        for fd, ev in ep.poll():
            if fd == l.fileno():
                try:
                    c, _ = l.accept()
                except BlockingIOError:
                    continue
                c.setblocking(False); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conns[c.fileno()] = c; ep.register(c.fileno(), select.EPOLLIN)
            else:
                c = conns[fd]
                try:
                    data = c.recv(65536)
                except BlockingIOError:
                    continue
                if not data:
                    ep.unregister(fd); c.close(); del conns[fd]
                else:
                    c.send(data)
for _ in range(3):
    if os.fork() == 0:
        serve()
serve()
]]

local f = assert(io.open("echo_server.py", "w"))
f:write(ECHO)
f:close()
local port = tonumber(sh("python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])\""))
local pid = sh(string.format("/usr/bin/python3 echo_server.py %d > /dev/null 2>&1 & echo $!", port)):match("%d+")
for _ = 1, 100 do
  if sh(string.format("ss -Hltn 'sport = :%d'", port)) ~= "" then break end
  uvo.delay(1)
end

local function now()
  return tonumber(sh("date +%s.%N"))
end

-- Round trips a second of n processes together.
local function measure(n)
  local count, connected, go, stop = 0, 0, false, false
  local function client()
    local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    assert(s > 0 and UVO_StreamWaitState(s, 8, 600) == 8, "no connection to the echo server")
    connected = connected + 1
    while not go do uvo.delay(1) end
    while not stop do
      UVO_StreamSendText(s, LINE, 0, 0)
      local got = UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "\n", 600)
      assert(got == #LINE, "echo lost")
      count = count + 1
    end
    UVO_StreamRelease(s, 0)
  end
  for _ = 1, n do uvo.spawn(client) end
  while connected < n do uvo.delay(1) end
  local started = now()
  go = true
  local before = count
  uvo.delay(math.floor(SECONDS * 60))
  local rate = (count - before) / (now() - started)
  stop = true
  uvo.join()
  return rate
end

print(string.format("arrangement: N host processes of one uvo-host, each with a stream to a Python epoll echo "
  .. "server (4 processes), 16-byte lines, %g s per measurement; %s cores (shared machine)", SECONDS,
  sh("nproc"):match("%d+")))
local one
for _, n in ipairs(COUNTS) do
  local rate = measure(n)
  one = one or rate
  print(string.format("%4d processes: %9.0f round trips/s, %.2f of 1 process | load %s", n, rate, rate / one, load()))
  if n ~= COUNTS[1] then
    print(string.format("RATIO\tmany processes: request/response, total\t%d host processes\t%d host process\t%.2f", n,
      COUNTS[1], rate / one))
  end
  io.stdout:flush()
end
os.execute("pkill -P " .. pid .. "; kill " .. pid .. " 2>/dev/null")  -- the echo server's forks, then itself
os.remove("echo_server.py")
