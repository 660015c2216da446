-- The UVO server of the servers benchmark (bench/servers_bench.py): a pool
-- of PROCESSES listening streams on one loopback port, each held and served
-- by a host process of its own. A process that gets a connection sends LINE
-- (CR LF added), closes and releases the stream, and listens again on the
-- same port, so that the port keeps accepting through the shared listening
-- socket. The server ends once TOTAL connections have been answered.
--
--   uvo-host bench/servers_bench_server.lua PROCESSES TOTAL WAIT LINE
--
-- WAIT is how a process waits for its connection:
--   wait   UVO_StreamWaitState (stream, 8, 1): the waits' pacing (one wait
--          watches the sockets for all for a quarter second, then sleeps
--          of 1, 2 and 4 ticks, then 6 ticks);
--   fixed6 UVO_StreamStatus (stream, 0), then a 6-tick sleep: how a wait
--          that always pauses 6 ticks reacts (for comparison);
--   delay  UVO_StreamStatus (stream, 0), then a 1-tick sleep of the process
--          (uvo.delay (1)): the shortest sleep a host process has;
--   yield  UVO_StreamStatus (stream, 0), then uvo.yield (): never sleeps, so
--          the host spins a core while every process waits (reference only).
-- The first line printed is "listening on PORT".
io.stdout:setvbuf("line")
local LOOPBACK = 0x7F000001
local processes = tonumber(arg[1] or "16")
local total = tonumber(arg[2] or "10000")
local wait = arg[3] or "delay"
local line = (arg[4] or "hello") .. "\r\n"
local port = 0
local served = 0

local function listen()
  local s = UVO_StreamListen(0, 0, port, 0, 0, 0, LOOPBACK, 0)
  assert(s > 0, "cannot listen on port " .. port)
  if port == 0 then
    local _, _, _, p = UVO_StreamAddresses(s)
    port = p & 0xFFFF
  end
  return s
end

-- Looks at the stream with UVO_StreamStatus, pausing between looks.
local function poll_then(s, pause)
  repeat
    local state = UVO_StreamStatus(s, 0)
    if state ~= 2 then return state end
    pause()
  until served >= total
end

-- The stream's state once it is no longer listening, or nil when the server
-- has answered every connection meanwhile.
local waits = {
  wait = function(s)
    repeat
      local state = UVO_StreamWaitState(s, 8, 1)
      if state ~= 2 then return state end
    until served >= total
  end,
  fixed6 = function(s) return poll_then(s, function() uvo.delay(6) end) end,
  delay = function(s) return poll_then(s, function() uvo.delay(1) end) end,
  yield = function(s) return poll_then(s, uvo.yield) end,
}
local wait_for_connection = assert(waits[wait], "WAIT is wait, fixed6, delay or yield")

local function serve(s)
  while true do
    local state = wait_for_connection(s)
    if state == nil then
      UVO_StreamRelease(s, 0)
      return
    end
    if state == 8 then UVO_StreamSendText(s, line, 0, 0) end
    UVO_StreamClose(s)
    UVO_StreamRelease(s, 0)
    served = served + 1
    if served >= total then return end
    s = listen()
  end
end

local first = listen()
print("listening on " .. port)
local ids = {uvo.spawn(serve, first)}
for _ = 2, processes do ids[#ids + 1] = uvo.spawn(serve, listen()) end
uvo.join()
print("served " .. served)
