-- Exchanges with a server that answers each request after a fixed delay
-- (tests/support/delay_peer.py; delays 1, 5, 25 and 80 ms), UVO beside
-- Python's own client on the same server in the same run
-- (run: build/normal/bin/uvo-host bench/latency_bench.lua [SECONDS]):
--   * one request/response at a time: a line sent with UVO_StreamSendText
--     and its answer taken with UVO_StreamReceiveText or
--     UVO_StreamReceiveBLOB (up to the line end), or a datagram sent and
--     its answer taken with UVO_DatagramReceiveText;
--   * one host process, then 16 host processes at once, each on its own
--     connection (Python: 16 threads);
--   * the latency a wait adds to each exchange (the time per exchange less
--     the server's delay; goal: at most 1 ms + 5 % of the delay) and the
--     processor time of the whole host per second of waiting (goal: at most
--     0.05 s), beside the Python client's (its process, all threads); the
--     processor time per exchange tells the waiting from the exchanges'
--     own work, which at 1 ms with 16 processes (over 10,000 exchanges a
--     second) is most of it for both.
-- Each arrangement runs for about SECONDS (1.5 by default). RATIO lines: the
-- Python client's time per exchange over UVO's (1.00 = as fast).
local SECONDS = tonumber(arg[1] or "1.5")
-- A second and third argument choose other delays and process counts
-- ("5,25" "16"), for a look at a few rows.
local function list(text, default)
  if not text then return default end
  local values = {}
  for v in text:gmatch("%d+") do values[#values + 1] = tonumber(v) end
  return values
end
local DELAYS = list(arg[2], { 1, 5, 25, 80 })
local PROCESSES = list(arg[3], { 1, 16 })
local LOOPBACK = 0x7F000001
local here = (arg[0]:match("^(.*)/") or ".") .. "/"
local PEER = "/usr/bin/python3 '" .. here .. "../tests/support/delay_peer.py'"

local function now()
  local p = io.popen("date +%s.%N")
  local t = tonumber(p:read("a"))
  p:close()
  return t
end

local function sleep(seconds) os.execute("sleep " .. seconds) end

-- A delayed server: its TCP and UDP ports and the pipe that keeps it alive
-- (closing it ends the server).
local function start_server(delay)
  local file = os.tmpname()
  os.remove(file)
  local pipe = assert(io.popen(string.format("%s serve %d '%s'", PEER, delay, file), "w"))
  for _ = 1, 300 do
    local f = io.open(file)
    if f then
      local tcp, udp = f:read("n", "n")
      f:close()
      os.remove(file)
      return tcp, udp, pipe
    end
    sleep(0.05)
  end
  error("the delayed server did not start")
end

local function port_of(h)
  local _, _, _, port = UVO_StreamAddresses(h)
  return port & 0xFFFF
end

-- The exchanges of one kind: open(tcp, udp) gives a handle, exchange(h, i)
-- does one round (true when the answer came), close(h).
local KINDS = {
  { name = "text receive",
    open = function(tcp)
      local c = UVO_StreamConnect("127.0.0.1", tcp, 0, 0, 0, 0, 0)
      assert(UVO_StreamWaitState(c, 8, 10) == 8, "connected")
      return c
    end,
    exchange = function(c, i)
      UVO_StreamSendText(c, "q" .. i .. "\n", 0, 0)
      local n, text = UVO_StreamReceiveText(c, "", 0, 0, 0, "\n", 600)
      return n > 0 and text == "re:q" .. i .. "\n"
    end,
    close = function(c) UVO_StreamRelease(c, 0) end },
  { name = "BLOB receive",
    open = function(tcp)
      local c = UVO_StreamConnect("127.0.0.1", tcp, 0, 0, 0, 0, 0)
      assert(UVO_StreamWaitState(c, 8, 10) == 8, "connected")
      return c
    end,
    exchange = function(c, i)
      UVO_StreamSendText(c, "q" .. i .. "\n", 0, 0)
      local n, blob = UVO_StreamReceiveBLOB(c, nil, 0, 0, 2, "\n", 600)
      return n > 0 and blob == "re:q" .. i .. "\n"
    end,
    close = function(c) UVO_StreamRelease(c, 0) end },
  { name = "datagram receive", udp = true,
    open = function() return UVO_DatagramOpen(0) end,
    exchange = function(d, i, udp)
      UVO_DatagramSendText(d, "q" .. i, LOOPBACK, udp)
      local r, text = UVO_DatagramReceiveText(d, "", 0, 0, 0, 10)
      return r == 0 and text == "re:q" .. i
    end,
    close = function(d) UVO_DatagramClose(d) end },
}

-- UVO: `processes` host processes, each doing `count` exchanges on its own
-- handle; seconds per exchange and CPU seconds per second.
local function uvo_run(kind, tcp, udp, processes, count)
  local handles = {}
  for p = 1, processes do handles[p] = kind.open(tcp, udp) end
  -- One exchange each first: connections and the server's first answer
  -- are not what is measured.
  for p = 1, processes do assert(kind.exchange(handles[p], 0, udp), "first exchange") end
  local failures = 0
  local function body(h)
    for i = 1, count do
      if not kind.exchange(h, i, udp) then failures = failures + 1 end
    end
  end
  local t0, c0 = now(), os.clock()
  local spawned = {}
  for p = 2, processes do spawned[#spawned + 1] = uvo.spawn(body, handles[p]) end
  body(handles[1])
  for _, p in ipairs(spawned) do uvo.join(p) end
  local elapsed, cpu = now() - t0, os.clock() - c0
  for p = 1, processes do kind.close(handles[p]) end
  assert(failures == 0, failures .. " exchanges failed")
  return elapsed / count, cpu / elapsed
end

local function python_run(kind, tcp, udp, processes, count)
  local p = assert(io.popen(string.format("%s client %d %d %s %d %d", PEER, tcp, udp, kind.udp and "udp" or "tcp",
    count, processes)))
  local per, cpu = p:read("n", "n")
  p:close()
  assert(per, "python client")
  return per, cpu / (per * count)
end

io.stdout:setvbuf("line")
print(string.format("arrangement: %d host processes at most, loopback, server delays %s ms", 16,
  table.concat(DELAYS, ", ")))
local goals_met = true
for _, delay in ipairs(DELAYS) do
  local tcp, udp, server = start_server(delay)
  for _, processes in ipairs(PROCESSES) do
    for _, kind in ipairs(KINDS) do
      local count = math.max(5, math.floor(SECONDS * 1000 / (delay + 0.3)))
      local per, cpu = uvo_run(kind, tcp, udp, processes, count)
      local py, py_cpu = python_run(kind, tcp, udp, processes, count)
      local added, py_added = (per - delay / 1000) * 1000, (py - delay / 1000) * 1000
      local goal = 1 + 0.05 * delay
      local ok = added <= goal and cpu <= 0.05
      goals_met = goals_met and ok
      local exchanges_per_second = processes / per
      print(string.format("delay %2d ms, %2d process%s, %-16s UVO +%6.2f ms  Python +%5.2f ms  (goal <= %.2f ms)  " ..
        "CPU UVO %.3f s/s (goal <= 0.05)  Python %.3f s/s  UVO %.0f us an exchange  %s", delay, processes,
        processes > 1 and "es" or "  ", kind.name, added, py_added, goal, cpu, py_cpu, cpu / exchanges_per_second * 1e6,
        ok and "met" or "MISSED"))
      print(string.format("RATIO\tlatency: %s, server delay %d ms\t%d host process%s\tPython socket client\t%.2f",
        kind.name, delay, processes, processes > 1 and "es" or "", py / per))
    end
  end
  server:close()
end
print(goals_met and "every goal met" or "some goals missed")
