-- Every network command with handles of every kind (invalid, released, UDP,
-- listening, connected, closing, closed by the peer) and odd arguments: each
-- call returns its documented result for a handle it cannot serve, and
-- leaves no host object behind. Waits are given short time-outs.
local check = require "check"

local net = require "net"
local LOOPBACK = net.LOOPBACK

local function handles()
  local port = net.free_port()
  local server = UVO_StreamListen(0, 0, port, 0, 0, 0, LOOPBACK, 0)
  local client = UVO_StreamConnect("127.0.0.1", port, 0, 0)
  check.eq(UVO_StreamWaitState(client, 8, 5), 8, "client")
  check.eq(UVO_StreamWaitState(server, 8, 5), 8, "server")
  UVO_StreamClose(server)
  local listening = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  local udp = UVO_DatagramOpen(0)
  local released = UVO_DatagramOpen(0)
  UVO_StreamRelease(released, 0)
  return {
    invalid = { 0, -1, 1024, 2147483647, -2147483648, 999 },
    released = { released },
    udp = { udp },
    listening = { listening },
    connected = { client },   -- the peer has closed: 14 once polled
    closing = { server },
  }
end

local function all_handles(set)
  local list = {}
  for _, group in pairs(set) do for _, h in ipairs(group) do list[#list + 1] = h end end
  return list
end

local set = handles()
local valid = {}
for _, kind in ipairs({ "udp", "listening", "connected", "closing" }) do valid[set[kind][1]] = kind end
local invalid = {}
for _, kind in ipairs({ "invalid", "released" }) do
  for _, h in ipairs(set[kind]) do invalid[h] = true end
end

local longints = { 0, -1, 1, 8, 255, 65536, 2147483647, -2147483648 }
local texts = { "", "\0abc", string.rep("A", 3000), "é€𝄞" }

local function sweep(name, f)
  for _, h in ipairs(all_handles(set)) do
    check.no_leak(name .. "(" .. h .. ")", f, h)
  end
end

sweep("UVO_StreamStatus", function(h)
  for _, item in ipairs({ 0, 14, 17, 23, 24, 1, -1, 2147483647 }) do
    local r = UVO_StreamStatus(h, item)
    if invalid[h] and h >= 0 then check.eq(r, -1, "status of invalid " .. h) end
    if valid[h] == "udp" then check.eq(r, -1, "status of UDP") end
  end
end)

sweep("UVO_StreamBytesAvailable", function(h)
  local r = UVO_StreamBytesAvailable(h)
  check.truthy(r >= 0, "never negative")
  if invalid[h] then check.eq(r, 0, "invalid") end
end)

sweep("UVO_StreamAddresses", function(h)
  local r, _, _, _, reserved = UVO_StreamAddresses(h)
  check.eq(reserved, -1, "parameter 5")
  check.eq(r, invalid[h] and -1 or 0, "addresses")
end)

sweep("UVO_StreamWaitState", function(h)
  -- A wait until gone (negative) would wait for its time-out on a valid
  -- TCP stream: those get states they already passed, and states no stream
  -- reaches, which end the wait at once too.
  local wanted_states = { -1, 0, 1, 2, 100, -2147483648 }
  if valid[h] and valid[h] ~= "udp" then wanted_states = { 1, 2, 21, 100, 2147483647 } end
  for _, wanted in ipairs(wanted_states) do
    local r = UVO_StreamWaitState(h, wanted, 1)
    if invalid[h] or valid[h] == "udp" then check.eq(r, -1, "wait on " .. h) end
    if valid[h] and valid[h] ~= "udp" then check.eq(r, UVO_StreamStatus(h, 0), "the state, for " .. wanted) end
  end
end)

sweep("UVO_StreamSendTimeout", function(h)
  for _, s in ipairs(longints) do
    local r = UVO_StreamSendTimeout(h, s)
    if invalid[h] then check.eq(r, 0, "invalid") end
  end
  if not invalid[h] then UVO_StreamSendTimeout(h, 0) end
end)

sweep("UVO_StreamSelect", function(h)
  local r, out = UVO_StreamSelect(uvo.longint_array { h, h }, uvo.longint_array { 5, 5, 5 }, 2147483647)
  check.eq(r, -1, "nothing reaches 2147483647")
  if invalid[h] then check.same(out, uvo.longint_array { 5, 5, 5 }, "nothing written for invalid") end
  UVO_StreamSelect(uvo.longint_array {}, uvo.longint_array {}, 0)
  UVO_StreamSelect(uvo.longint_array { h }, uvo.real_array { 1.5 }, 0)
end)

sweep("UVO_DatagramSendText", function(h)
  for _, t in ipairs(texts) do
    local r = UVO_DatagramSendText(h, t, LOOPBACK, 9)
    if valid[h] ~= "udp" then check.eq(r, -1, "send on " .. h) end
  end
end)

sweep("UVO_DatagramSendBLOB", function(h)
  for _, b in ipairs({ "", "x", string.rep("\0", 70000) }) do
    local r = UVO_DatagramSendBLOB(h, b, LOOPBACK, 9)
    if valid[h] ~= "udp" then check.eq(r, -1, "send BLOB on " .. h) end
  end
  if valid[h] == "udp" then
    check.eq(UVO_DatagramSendBLOB(h, string.rep("\0", 70000), LOOPBACK, 9), -1, "too long for UDP")
  end
end)

sweep("UVO_DatagramReceiveText", function(h)
  for _, timeout in ipairs({ -1, -2 }) do
    check.same({ UVO_DatagramReceiveText(h, "old", 0, 0, 0, timeout) }, { -1, "", 0, 0 }, "receive on " .. h)
  end
end)

sweep("UVO_DatagramReceiveBLOB", function(h)
  for _, b in ipairs({ false, "", "old" }) do
    local r, blob, a, p = UVO_DatagramReceiveBLOB(h, b or nil, 0, 0, 0, -1)
    check.same({ r, a, p }, { -1, 0, 0 }, "receive BLOB on " .. h)
    if valid[h] == "udp" then check.eq(blob, "", "emptied after the time-out") end
  end
end)

-- Opening commands with odd arguments give 0 or a stream, and a stream is
-- released again.
check.no_leak("opens", function()
  -- Names the machine answers itself: no test may wait for a name server.
  for _, t in ipairs({ "", "\0abc", "127.0.0.1", "::1", "localhost", "255.255.255.255" }) do
    for _, port in ipairs({ 0, -1, 1 }) do
      local h = UVO_StreamConnect(t, port, -1, -1, 0, 0, 0)
      if h ~= 0 then check.eq(UVO_StreamRelease(h, -1), 0, "release") end
    end
  end
  for _, flags in ipairs({ 0, -1, 0x7FFFFFFF }) do
    local h = UVO_StreamListen(0, 0, 0, 2147483647, flags & ~0xC00, 0, LOOPBACK, -1)
    if h ~= 0 then check.eq(UVO_StreamRelease(h, 2), 0, "release") end
  end
  for _, port in ipairs({ -1, 65536, 2147483647 }) do
    local h = UVO_DatagramOpen(port)
    if h ~= 0 then UVO_DatagramClose(h) end
  end
  for _, a in ipairs(longints) do
    for _, o in ipairs(longints) do UVO_AddressToName(a, o) end
  end
  for _, n in ipairs(longints) do UVO_StreamAt(n); UVO_NetStatistics(n); UVO_StreamStatus(-n, 0) end
end)

-- Closing and releasing come last, in every order.
for _, h in ipairs(all_handles(set)) do
  check.no_leak("close and release " .. h, function()
    local c = UVO_StreamClose(h)
    if invalid[h] or valid[h] == "udp" then check.eq(c, -1, "close " .. h) end
    local r = UVO_StreamRelease(h, -1)
    check.eq(r, invalid[h] and -1 or 0, "release " .. h)
    check.eq(UVO_StreamRelease(h, 0), -1, "second release " .. h)
    check.eq(UVO_DatagramClose(h), -1, "datagram close after release " .. h)
  end)
end
check.eq(UVO_StreamAt(0), 0, "every stream released")
check.eq(uvo.live_objects().misuse, 0, "misuse")
print("network sweep passed")
