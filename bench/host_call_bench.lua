-- The per-call path of the host stand-in, beside a peer in the same run
-- (run: build/normal/bin/uvo-host bench/host_call_bench.lua [calls]):
--   * a command that does nothing (UVO_StreamBytesAvailable on an invalid
--     handle: one longint in, a longint out), in calls a second, against a
--     Lua call of a C function that does nothing either (uvo.current);
--   * the line-reading call on an invalid handle (UVO_StreamReceiveText: two
--     texts in, one text back), the host's own cost of one line;
--   * short CR LF lines from a Python sender, one UVO_StreamReceiveText per
--     line, and the share of the host's own call rate it reaches (what is
--     left is the plug-in's own work on a line).
-- Figures are best of three passes; the load average is printed with them.
local CALLS = tonumber(arg[1] or "2000000")
local LOOPBACK = 0x7F000001

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function now()
  return tonumber(sh("date +%s.%N"))
end

-- Best wall time of three passes of f(n).
local function best(n, f)
  local t = math.huge
  for _ = 1, 3 do
    local t0 = now()
    f(n)
    t = math.min(t, now() - t0)
  end
  return t
end

print("load average: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)"))

local current = uvo.current
local peer = best(CALLS, function(n) for _ = 1, n do current() end end)
local nothing = best(CALLS, function(n) for _ = 1, n do UVO_StreamBytesAvailable(0) end end)
print(string.format("%-58s %9.0f calls/s  Lua C call %9.0f calls/s  ratio %.2f",
  "UVO_StreamBytesAvailable on an invalid handle", CALLS / nothing, CALLS / peer, peer / nothing))
print(string.format("RATIO\tstand-in call rate: a command that does nothing\tuvo-host\ta Lua C call\t%.2f", peer / nothing))

local floor = best(CALLS, function(n) for _ = 1, n do UVO_StreamReceiveText(0, "", 1000, 0, 4, "\r\n", -1) end end)
print(string.format("%-58s %9.0f calls/s", "UVO_StreamReceiveText on an invalid handle", CALLS / floor))

-- Short lines from a Python sender, one call per line.
local lines = 10 * 1024 * 1024 // 16
local function receive_lines()
  local s = UVO_StreamListen(0, 0, 0, 32768, 0, 0, LOOPBACK, 0)
  local _, _, _, port = UVO_StreamAddresses(s)
  local f = assert(io.open("line_sender.py", "w"))
  f:write(string.format([[
import socket
s = socket.create_connection(('127.0.0.1', %d))
s.sendall(b'line 123456789\r\n' * %d)
s.close()
]], port & 0xFFFF, lines))
  f:close()
  local sender = assert(io.popen("python3 line_sender.py"))
  local accepted = UVO_StreamWaitState(s, 8, 30)
  assert(accepted == 8, "no connection")
  local t0 = now()
  local count = 0
  while UVO_StreamReceiveText(s, "", 1000, 0, 4, "\r\n", -1) > 0 do count = count + 1 end
  local t = now() - t0
  sender:close()
  UVO_StreamRelease(s, 0)
  os.remove("line_sender.py")
  assert(count == lines, "lines read " .. count)
  return t
end
local uvo_lines = math.huge
for _ = 1, 3 do uvo_lines = math.min(uvo_lines, receive_lines()) end
local floor_per_line = floor / CALLS
print(string.format("%-58s %9.0f lines/s  reaches %.0f%% of the host's own rate (plug-in's own %.0f ns per line)",
  "10 MB of CR LF lines, one UVO_StreamReceiveText per line", lines / uvo_lines,
  100 * floor_per_line * lines / uvo_lines, (uvo_lines / lines - floor_per_line) * 1e9))
print(string.format("RATIO\tone-line UVO_StreamReceiveText\tuvo-host\tthe host's own call rate\t%.2f",
  floor_per_line * lines / uvo_lines))
print("load average: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)"))
