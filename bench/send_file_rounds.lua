-- Where the time of UVO_StreamSendFile into socat goes, round by round: a
-- file of MB megabytes (256 by default) sent ROUNDS times (6) into
-- `socat -u TCP-LISTEN:... - > /dev/null` on loopback, with the largest
-- socket buffers a stream takes (32768 bytes). Per round: the send's wall
-- time, the CPU time of uvo-host and of socat meanwhile, the time neither
-- of them ran (wall minus the larger CPU time: waiting), and the sending
-- thread's voluntary context switches (each a sleep or a blocking wait for
-- the turn; a tick's sleep of the send's wait among them). At the end the
-- spread of the wall times (largest over smallest, and each against their
-- median) and the same for socat sending the file itself (socat FILE: ->
-- socat), the peer that shows what the machine's load did.
--
--   uvo-host bench/send_file_rounds.lua [MB] [ROUNDS]
--
-- Not run by ctest.
local MB = tonumber(arg[1] or "256")
local ROUNDS = tonumber(arg[2] or "6")
local STREAM_BUFFER = 32768

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function now()
  return tonumber(sh("date +%s.%N"))
end

-- uvo-host's CPU seconds so far (every thread), and the main thread's
-- voluntary context switches.
local function own_cpu()
  local f = assert(io.open("/proc/self/stat"))
  local fields = {}
  for field in f:read("a"):match("%) (.*)$"):gmatch("%S+") do fields[#fields + 1] = field end
  f:close()
  return (tonumber(fields[12]) + tonumber(fields[13])) / 100
end

local function switches()
  local f = assert(io.open("/proc/self/status"))
  local n = tonumber(f:read("a"):match("\nvoluntary_ctxt_switches:%s*(%d+)"))
  f:close()
  return n
end

local function free_port()
  return tonumber(sh("python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])\""))
end

-- socat receiving to /dev/null; its CPU seconds go to the file socat.cpu.
local function receiver()
  local port = free_port()
  local r = assert(io.popen(string.format("bash -c 'TIMEFORMAT=\"%%U %%S\"; time socat -u "
    .. "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr - > /dev/null' 2> socat.cpu", port)))
  for _ = 1, 100 do
    if sh(string.format("ss -Hltn 'sport = :%d'", port)) ~= "" then break end
    uvo.delay(1)
  end
  return port, r
end

local function socat_cpu()
  local f = assert(io.open("socat.cpu"))
  local user, system = f:read("a"):match("([%d.]+) ([%d.]+)")
  f:close()
  return tonumber(user) + tonumber(system)
end

os.execute(string.format("head -c %d /dev/urandom > send_file_rounds.bin && sync", MB * 1024 * 1024))
local cores = sh("nproc"):match("%d+")
print(string.format("%d MB UVO_StreamSendFile -> socat, %d rounds; %s cores (shared machine), load %s", MB, ROUNDS,
  cores, sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)")))
print(string.format("%5s %8s %9s %9s %9s %10s %9s", "round", "wall s", "UVO cpu", "socat cpu", "waiting", "switches",
  "socat->socat s"))
local walls, peers = {}, {}
for round = 1, ROUNDS do
  local port, r = receiver()
  local c = UVO_StreamConnect("127.0.0.1", port, STREAM_BUFFER, 0, 0, 0, 0)
  assert(UVO_StreamWaitState(c, 8, 600) == 8, "no connection to socat")
  local cpu0, sw0, t0 = own_cpu(), switches(), now()
  assert(UVO_StreamSendFile(c, "send_file_rounds.bin", 0, 0, 0, 0) == 0, "the send failed")
  local wall = now() - t0
  local cpu, sw = own_cpu() - cpu0, switches() - sw0
  UVO_StreamClose(c)
  r:close()
  UVO_StreamRelease(c, 0)
  local theirs = socat_cpu()
  local port2, r2 = receiver()
  local t1 = now()
  os.execute(string.format("socat -u FILE:send_file_rounds.bin TCP:127.0.0.1:%d", port2))
  r2:close()
  local peer = now() - t1
  walls[round], peers[round] = wall, peer
  print(string.format("%5d %8.3f %9.2f %9.2f %9.3f %10d %9.3f", round, wall, cpu, theirs,
    math.max(0, wall - math.max(cpu, theirs)), sw, peer))
end

local function spread(values)
  local sorted = { table.unpack(values) }
  table.sort(sorted)
  local median = (sorted[(#sorted + 1) // 2] + sorted[#sorted // 2 + 1]) / 2
  return sorted[#sorted] / sorted[1], sorted[1] / median - 1, sorted[#sorted] / median - 1
end
local r1, lo1, hi1 = spread(walls)
local r2, lo2, hi2 = spread(peers)
print(string.format("UVO wall: largest/smallest %.2f, %+.0f%% .. %+.0f%% of the median; socat: %.2f, %+.0f%% .. %+.0f%%",
  r1, lo1 * 100, hi1 * 100, r2, lo2 * 100, hi2 * 100))
print("load average at the end: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)"))
os.remove("send_file_rounds.bin")
os.remove("socat.cpu")
