-- Replies from a server a few milliseconds away are taken when they come,
-- not at the end of a tick's sleep: a Python server answers each request
-- after a fixed delay (tests/support/delay_peer.py), and UVO's text, BLOB
-- and datagram receives see the answer within bounds wide enough for a
-- loaded two-core machine (a 5 ms server within 12 ms, a 25 ms one within
-- 40 ms), alone, beside a busy host process, and eight host processes at
-- once. The figures against Python are bench/latency_bench.lua's.
local check = require "check"
local net = require "net"

local PEER = "/usr/bin/python3 '" .. os.getenv("UVO_SOURCE_DIR") .. "/tests/support/delay_peer.py'"
local EXCHANGES = 8

local function now()
  local p = assert(io.popen("date +%s.%N"))
  local t = tonumber(p:read("l"))
  p:close()
  return t
end

-- A server answering after `delay` ms: its TCP and UDP ports and the pipe
-- whose closing ends it.
local function start_server(delay)
  local file = os.tmpname()
  os.remove(file)
  local pipe = assert(io.popen(string.format("%s serve %d '%s'", PEER, delay, file), "w"))
  for _ = 1, 600 do
    local f = io.open(file)
    if f then
      local tcp, udp = f:read("n", "n")
      f:close()
      os.remove(file)
      return tcp, udp, pipe
    end
    os.execute("sleep 0.05")
  end
  error("the delayed server did not start")
end

local function connect(port)
  local c = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 10), 8, "connected")
  return c
end

-- Each kind: open(tcp), one exchange (true when the right answer came), close.
local KINDS = {
  text = {
    open = connect,
    exchange = function(c, i)
      UVO_StreamSendText(c, "q" .. i .. "\n", 0, 0)
      local n, text = UVO_StreamReceiveText(c, "", 0, 0, 0, "\n", 300)
      return n > 0 and text == "re:q" .. i .. "\n"
    end,
    close = function(c) UVO_StreamRelease(c, 0) end,
  },
  blob = {
    open = connect,
    exchange = function(c, i)
      UVO_StreamSendText(c, "q" .. i .. "\n", 0, 0)
      local n, blob = UVO_StreamReceiveBLOB(c, nil, 0, 0, 2, "\n", 300)
      return n > 0 and blob == "re:q" .. i .. "\n"
    end,
    close = function(c) UVO_StreamRelease(c, 0) end,
  },
  datagram = {
    open = function() return UVO_DatagramOpen(0) end,
    exchange = function(d, i, udp)
      UVO_DatagramSendText(d, "q" .. i, net.LOOPBACK, udp)
      local r, text = UVO_DatagramReceiveText(d, "", 0, 0, 0, 5)
      return r == 0 and text == "re:q" .. i
    end,
    close = function(d) UVO_DatagramClose(d) end,
  },
}

-- The mean time of an exchange, in ms, over `count` (EXCHANGES) exchanges
-- in each of `processes` host processes at once.
local function mean_exchange(kind, tcp, udp, processes, count)
  count = count or EXCHANGES
  local handles = {}
  for p = 1, processes do
    handles[p] = kind.open(tcp)
    check.truthy(kind.exchange(handles[p], 0, udp), "a first exchange")
  end
  local wrong = 0
  local function body(h)
    for i = 1, count do
      if not kind.exchange(h, i, udp) then wrong = wrong + 1 end
    end
  end
  local t0 = now()
  local spawned = {}
  for p = 2, processes do spawned[#spawned + 1] = uvo.spawn(body, handles[p]) end
  body(handles[1])
  for _, p in ipairs(spawned) do uvo.join(p) end
  local ms = (now() - t0) * 1000 / count
  for p = 1, processes do kind.close(handles[p]) end
  check.eq(wrong, 0, "every answer right")
  return ms
end

-- A host process that works beside the exchanges: half a millisecond of
-- computation between two turns, until told to stop. Timed by the
-- monotonic clock: processor time (os.clock) advances in clock ticks on
-- Windows (GetProcessTimes, 10 to 16 ms), far too coarse for it.
local function busy_beside()
  local state = { stop = false, turns = 0 }
  state.process = uvo.spawn(function()
    while not state.stop do
      local t = uvo.now()
      local x = 0
      while uvo.now() - t < 0.0005 do x = x + 1 end
      state.turns = state.turns + 1
      uvo.yield()
    end
  end)
  return state
end

-- The mean exchange of `measure()`, measured again (up to three times in
-- all) while it is over `within`: a busy machine can slow one round of
-- exchanges, a wait paced by the clock's ticks slows every round.
local function settled(measure, within)
  local ms = measure()
  for _ = 2, 3 do
    if ms <= within then break end
    ms = math.min(ms, measure())
  end
  return ms
end

local tests = {}

function tests.replies_are_taken_when_they_come()
  for _, row in ipairs({ { delay = 5, within = 12 }, { delay = 25, within = 40 } }) do
    local tcp, udp, server = start_server(row.delay)
    for _, name in ipairs({ "text", "blob", "datagram" }) do
      local kind = KINDS[name]
      local alone = settled(function() return mean_exchange(kind, tcp, udp, 1) end, row.within)
      check.truthy(alone >= row.delay and alone <= row.within,
        string.format("%s receive, %d ms server: %.2f ms an exchange (at most %d)", name, row.delay, alone, row.within))
      local beside = settled(function()
        local busy = busy_beside()
        local ms = mean_exchange(kind, tcp, udp, 1)
        busy.stop = true
        uvo.join(busy.process)
        check.truthy(busy.turns > 0, "the busy process ran")
        return ms
      end, row.within)
      check.truthy(beside >= row.delay and beside <= row.within,
        string.format("%s receive beside a busy process, %d ms server: %.2f ms (at most %d)", name, row.delay, beside,
          row.within))
    end
    local eight = settled(function() return mean_exchange(KINDS.text, tcp, udp, 8) end, row.within)
    check.truthy(eight >= row.delay and eight <= row.within,
      string.format("eight processes at once, %d ms server: %.2f ms an exchange (at most %d)", row.delay, eight,
        row.within))
    server:close()
  end
end

-- A reply costs the host one hand-over between processes: eight host
-- processes exchange with a 5 ms server at once, 24 times each, and the
-- turn passes from one process to another at most 1.5 times an exchange
-- (the watching process hands it to the one whose reply came, which
-- watches on), 2 for a BLOB receive, whose pieces give a turn once the
-- host has been held for 2 ms (which a slow build, Wine or a loaded
-- machine reaches now and then). A turn before each piece of a BLOB
-- receive cost 3.8.
function tests.a_reply_costs_one_hand_over()
  local tcp, udp, server = start_server(5)
  local count = 24
  for _, name in ipairs({ "text", "blob", "datagram" }) do
    local most = name == "blob" and 2 or 1.5
    local before = uvo.handovers()
    mean_exchange(KINDS[name], tcp, udp, 8, count)
    -- The processes' start and end are counted too: about 0.1 an exchange.
    local per = (uvo.handovers() - before) / (8 * count)
    check.truthy(per <= most, string.format("%s receive: %.2f hand-overs an exchange (at most %g)", name, per, most))
  end
  server:close()
end

-- Waits for a state see it when it comes too: a connection to a port whose
-- peer connects 25 ms after the wait began is accepted well within a tick
-- of its coming, and a connect that completes and a handshake step are
-- taken by the same watch.
function tests.a_state_wait_sees_a_connection_when_it_comes()
  local port = net.free_port()
  local l = UVO_StreamListen(0, 0, port, 0, 0, 0, net.LOOPBACK, 0)
  local connected_at
  local client = uvo.spawn(function()
    -- About 25 ms of turns, then the connect.
    local t0 = now()
    while now() - t0 < 0.025 do uvo.delay(1) end
    connected_at = now()
    local c = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    check.eq(UVO_StreamWaitState(c, 8, 5), 8, "the client connected")
    UVO_StreamRelease(c, 0)
  end)
  check.eq(UVO_StreamWaitState(l, 8, 5), 8, "accepted")
  local seen = now()
  uvo.join(client)
  check.truthy(seen - connected_at < 0.012,
    string.format("accepted %.1f ms after the connect", (seen - connected_at) * 1000))
  UVO_StreamRelease(l, 0)
end

-- A time-out ends a wait when it passes, not at the end of the sleep it
-- falls in: four host processes wait on a silent stream at once, by text
-- and BLOB receives for 27 ticks (450 ms) and a state wait for a second,
-- and each is back within 40 ms of its time-out.
function tests.a_time_out_ends_the_wait_when_it_passes()
  local c, s = net.pair()
  local waits = {
    function() return UVO_StreamReceiveText(s, "", 0, 0, 0, "", 27) end,
    function() return UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 27) end,
    function() return UVO_StreamWaitState(c, 14, 1) end,
    function() return UVO_StreamReceiveText(c, "", 0, 0, 0, "\n", 27) end,
  }
  local limits = { 0.45, 0.45, 1, 0.45 }
  local took = {}
  local t0 = now()
  local spawned = {}
  for i = 2, #waits do
    spawned[#spawned + 1] = uvo.spawn(function()
      waits[i]()
      took[i] = now() - t0
    end)
  end
  waits[1]()
  took[1] = now() - t0
  for _, p in ipairs(spawned) do uvo.join(p) end
  for i = 1, #waits do
    check.truthy(took[i] >= limits[i] and took[i] <= limits[i] + 0.04,
      string.format("wait %d: %.3f s for a time-out of %.2f s", i, took[i], limits[i]))
  end
  UVO_StreamRelease(c, 0)
  UVO_StreamRelease(s, 0)
end

check.run(tests, "latency tests", function(name)
  check.eq(UVO_StreamAt(0), 0, name .. " left streams open")
end)
