-- Request/response throughput of many host processes, each with a stream of
-- its own: N processes (1, 8, 64 and 256 by default) each connect to an
-- echo server on loopback and then, for SECONDS, send a 16-byte line and
-- receive it back (UVO_StreamSendText, UVO_StreamReceiveBLOB up to LF). The
-- total round trips a second at N processes over those of one process is
-- the ratio (1.00: the hand-overs between processes and their waits cost
-- nothing). The echo server is outside uvo-host: bench_echo_server, four
-- threads sharing the port (SO_REUSEPORT), each an epoll loop, so that it
-- is not what limits.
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

local BIN = uvo.plugin:match("^(.*)/[^/]*$") or "."
local server = assert(io.popen("exec '" .. BIN .. "/bench_echo_server' 4 & echo $!"))
local pid = server:read("l")
local port = tonumber((server:read("l") or ""):match("listening on (%d+)"))
assert(port, "the echo server did not start")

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

print(string.format("arrangement: N host processes of one uvo-host, each with a stream to bench_echo_server "
  .. "(4 epoll threads), 16-byte lines, %g s per measurement; %s cores (shared machine)", SECONDS,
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
os.execute("kill " .. pid)
server:close()
