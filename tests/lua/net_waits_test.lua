-- Waiting commands against slow, silent, hostile and closing peers: every
-- wait gives the host its turns without spinning a core, no poll waits on a
-- peer, and a wait whose stream ends under it (unload) ends as for an
-- invalid handle. CPU bounds are generous: under 0.1 s per second waited.
local check = require "check"
local net = require "net"

local here = os.getenv("UVO_SOURCE_DIR") .. "/tests/support/"
local PEER = "python3 '" .. here .. "wait_peer.py'"
local cert = require "certificates"
local TLS = 0x800

-- Wall-clock seconds (the CPU clock is os.clock).
local function now()
  local p = assert(io.popen("date +%s.%N"))
  local t = tonumber(p:read("l"))
  p:close()
  return t
end

-- Runs fn and checks that it used under 0.1 s of CPU per second it took
-- (plus `work` seconds, 0.3 by default, for the work itself, such as filling
-- a socket's buffers); returns fn's results and the time.
local function within_cpu(what, fn, work)
  local t0, c0 = now(), os.clock()
  local results = table.pack(fn())
  local elapsed, cpu = now() - t0, os.clock() - c0
  check.truthy(cpu < 0.1 * elapsed + (work or 0.3),
    string.format("%s: %.2f s of CPU in %.2f s", what, cpu, elapsed))
  return elapsed, table.unpack(results, 1, results.n)
end

local function release(...)
  for _, h in ipairs({ ... }) do UVO_StreamRelease(h, 0) end
end

local tests = {}

function tests.idle_receives_waits_and_blocked_sends_rest_the_core()
  local c, s = net.pair()
  within_cpu("text receive", function()
    check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 60), 0, "nothing came")
  end)
  within_cpu("text receive until a terminator", function()
    check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 60), 0, "nothing came")
  end)
  within_cpu("BLOB receive", function()
    check.eq(UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 60), 0, "nothing came")
  end)
  within_cpu("file receive", function()
    check.eq(UVO_StreamReceiveFile(s, "idle.bin", 0, 2, 1, 0), 0, "time-out")
  end)
  within_cpu("state wait", function()
    check.eq(UVO_StreamWaitState(s, 14, 1), 8, "still connected")
  end)
  -- The server never reads: every send fills the socket, then waits out a
  -- one-second send time-out.
  UVO_StreamSendTimeout(c, 1)
  local big = string.rep("x", 16 * 1024 * 1024)
  local f = assert(io.open("big.bin", "wb"))
  f:write(big)
  f:close()
  local elapsed = within_cpu("BLOB send on a full socket", function()
    check.eq(UVO_StreamSendBLOB(c, big, 0, 0, 0, 0), -1, "gives up")
  end, 0.5)
  check.truthy(elapsed >= 1, "the send time-out was waited out")
  within_cpu("text send on a full socket", function()
    check.eq(UVO_StreamSendText(c, string.rep("y", 100000), 0, 0), -1, "gives up")
  end, 0.5)
  within_cpu("file send on a full socket", function()
    check.truthy(UVO_StreamSendFile(c, "big.bin", 0, 0, 0, 0) ~= 0, "gives up")
  end, 0.5)
  release(c, s)
  local d = UVO_DatagramOpen(0)
  within_cpu("datagram receive", function()
    check.eq(UVO_DatagramReceiveText(d, "", 0, 0, 0, -60), -1, "nothing came")
  end)
  UVO_DatagramClose(d)
end

-- A reply a moment away is seen at once: 50 round trips between two host
-- processes take well under the 5 s that a receive sleeping 6 ticks
-- between looks needed.
function tests.datagram_request_and_response_between_two_processes()
  local a, b = UVO_DatagramOpen(0), UVO_DatagramOpen(0)
  local pa, pb = net.local_port(a), net.local_port(b)
  local answered = 0
  local server = uvo.spawn(function()
    for _ = 1, 50 do
      local r, text, _, port = UVO_DatagramReceiveText(b, "", 0, 0, 0, 5)
      if r ~= 0 then break end
      UVO_DatagramSendText(b, "re:" .. text, net.LOOPBACK, port)
      answered = answered + 1
    end
  end)
  local t0 = now()
  local replies = 0
  for i = 1, 50 do
    check.eq(UVO_DatagramSendText(a, "q" .. i, net.LOOPBACK, pb), 0, "query")
    local r, text = UVO_DatagramReceiveText(a, "", 0, 0, 0, 5)
    if r == 0 and text == "re:q" .. i then replies = replies + 1 end
  end
  local elapsed = now() - t0
  uvo.join(server)
  check.eq(replies, 50, "every reply")
  check.truthy(elapsed < 4, string.format("50 round trips took %.2f s", elapsed))
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
  check.eq(pa > 0 and answered, 50, "the server answered each")
end

-- 500 small datagrams in groups of 50 a tick apart all arrive: the receive
-- looks again before the socket's buffer overflows.
function tests.a_burst_of_500_datagrams_all_arrive()
  local a, b = UVO_DatagramOpen(0), UVO_DatagramOpen(0)
  local pb = net.local_port(b)
  local payload = string.rep("d", 100)
  local sender = uvo.spawn(function()
    for group = 1, 10 do
      for _ = 1, 50 do UVO_DatagramSendText(a, payload, net.LOOPBACK, pb) end
      if group < 10 then uvo.delay(1) end
    end
  end)
  local got = 0
  while UVO_DatagramReceiveText(b, "", 0, 0, 0, -120) == 0 do got = got + 1 end
  uvo.join(sender)
  check.eq(got, 500, "datagrams received")
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
end

-- A certificate of about 40 KB (many names), a listener with small buffers
-- and a client that sends its hello and never reads: the server's answer
-- cannot go out, and no poll of the listener may wait for it.
function tests.a_tls_client_that_never_reads_cannot_stall_polls()
  local big = cert("big")
  if not io.open(big .. ".pem") then
    local names = {}
    for i = 1, 900 do names[#names + 1] = string.format("DNS:name-%04d.many-names.example.test", i) end
    local conf = assert(io.open(big .. ".cnf", "w"))
    conf:write("[req]\ndistinguished_name=dn\nx509_extensions=ext\nprompt=no\n[dn]\nCN=localhost\n[ext]\n",
      "subjectAltName=DNS:localhost,", table.concat(names, ","), "\n")
    conf:close()
    assert(os.execute(string.format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes " ..
      "-keyout '%s.key' -out '%s.pem' -days 30 -config '%s.cnf' 2>/dev/null", big, big, big)), "big certificate")
  end
  local port = net.free_port()
  local l = UVO_StreamListen(0, 0, port, 4096, TLS, 0, net.LOOPBACK, 0)
  local idle = UVO_StreamListen(0, 0, net.free_port(), 0, 0, 0, net.LOOPBACK, 0)
  check.eq(UVO_TLSSetCertificate(l, big .. ".pem", big .. ".key", "", ""), 0, "certificate")
  UVO_StreamSendTimeout(l, 3)
  os.execute(string.format("%s hello-noread %d 12 >/dev/null 2>&1 &", PEER, port))
  -- The client's start is not what is measured (a loaded machine may take
  -- seconds to start Python).
  for _ = 1, 300 do
    if UVO_StreamStatus(l, 0) ~= 2 then break end
    os.execute("sleep 0.1")
  end
  local elapsed, state = within_cpu("wait on the stalled listener", function()
    return UVO_StreamWaitState(l, 8, 2)
  end)
  check.eq(state, 4, "the handshake waits for the client, the wait does not")
  check.truthy(elapsed < 3.5, string.format("the 2 s wait took %.2f s", elapsed))
  elapsed = within_cpu("polls", function()
    for _ = 1, 20 do
      check.eq(UVO_StreamStatus(l, 0), 4, "status")
      check.eq(UVO_StreamSelect(uvo.longint_array { l, idle }, uvo.longint_array { 0, 0 }, 8), -1, "select")
    end
  end)
  check.truthy(elapsed < 10, string.format("40 polls took %.2f s", elapsed))
  release(l, idle)
end

-- A server with a certificate nobody vouches for: the client's handshake
-- fails for good at once, and the wait for 8 ends with 20 and the reason.
function tests.an_untrusted_server_ends_the_client_in_20_with_the_reason()
  local port = net.free_port()
  local server = UVO_StreamListen(0, 0, port, 0, TLS, 0, net.LOOPBACK, 0)
  check.eq(UVO_TLSSetCertificate(server, cert("selfsigned.pem"), cert("selfsigned.key"), "", ""), 0, "certificate")
  local p = uvo.spawn(function() UVO_StreamWaitState(server, 8, 3) end)
  local client = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  local elapsed, state = within_cpu("failed handshake", function() return UVO_StreamWaitState(client, 8, 10) end)
  check.eq(state, 20, "the client's handshake failed")
  check.truthy(elapsed < 5, string.format("known after %.2f s", elapsed))
  local code, text = UVO_TLSErrorText(client, "")
  check.truthy(code ~= 0 and text:lower():find("certificate"), "the reason: " .. tostring(code) .. " " .. tostring(text))
  uvo.join(p)
  release(client, server)
end

-- The peer's close alert is its close, though its TCP end stays open: the
-- receive ends with what came before it, the stream is in 14, and the
-- alert UVO sends on close completes the peer's two-way shutdown.
function tests.a_close_alert_with_tcp_left_open_ends_the_stream()
  local peer = assert(io.popen(string.format("%s close-alert '%s' '%s' 8", PEER, cert("localhost.pem"),
    cert("localhost.key"))))
  local port = tonumber(peer:read("l"))
  local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "connected")
  local elapsed, n, blob = within_cpu("receive to the end", function()
    return UVO_StreamReceiveBLOB(c, nil, 0, 0, 2, "", -1)
  end)
  check.eq(n, 3, "bytes before the alert")
  check.eq(blob, "abc", "and what they are")
  check.truthy(elapsed < 6, string.format("the end was seen after %.2f s", elapsed))
  check.eq(UVO_StreamStatus(c, 0), 14, "closed by the peer")
  check.eq(UVO_StreamClose(c), 0, "close")
  check.eq(UVO_StreamStatus(c, 0), 18, "closed")
  check.eq(peer:read("l"), "peer-alert", "the peer got UVO's alert")
  peer:close()
  release(c)
end

-- A reset is 20 whichever command sees it first.
function tests.a_reset_seen_by_a_text_receive_is_20()
  local port = net.free_port()
  local l = UVO_StreamListen(0, 0, port, 0, 0, 0, net.LOOPBACK, 0)
  os.execute(string.format("python3 '%sstream_peer.py' connect-send-reset %d 5 >/dev/null 2>&1 &", here, port))
  check.eq(UVO_StreamWaitState(l, 8, 30), 8, "accepted")
  local got = ""
  for _ = 1, 20 do
    local r, text = UVO_StreamReceiveText(l, "", 0, 0, 0, "", 30)
    if r > 0 then got = got .. text end
    if UVO_StreamStatus(l, 0) ~= 8 then break end
  end
  check.eq(UVO_StreamStatus(l, 0), 20, "reset")
  check.eq(UVO_StreamStatus(l, 1), 108, "the reason: connection reset")
  release(l)
end

-- A wait ends as soon as its state can no longer come, long before its
-- time-out: a refused connect (0, with the reason 107 in item 1) whatever
-- the state waited for, and a state no stream reaches.
function tests.a_wait_ends_once_its_state_can_no_longer_come()
  local port = net.free_port()
  for _, wanted in ipairs { 8, 2, 14, 20 } do
    local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    check.truthy(s > 0, "a refused connect still gives its stream")
    check.eq(UVO_StreamStatus(s, 1), 0, "no reason before the connect ended")
    local elapsed, state = within_cpu("refused, waiting for " .. wanted, function()
      return UVO_StreamWaitState(s, wanted, 5)
    end)
    check.eq(state, 0, "refused: not connected")
    check.truthy(elapsed < 1, string.format("a wait for %d on a refused connect ended after %.2f s", wanted, elapsed))
    check.eq(UVO_StreamStatus(s, 1), 107, "the reason: connection refused")
    release(s)
  end
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
  local elapsed, state = within_cpu("no such state", function() return UVO_StreamWaitState(l, 21, 5) end)
  check.eq(state, 2, "listening")
  check.truthy(elapsed < 1, string.format("a wait for 21 ended after %.2f s", elapsed))
  check.eq(UVO_StreamStatus(l, 1), 0, "a listening stream has no reason to tell")
  release(l)
end

-- An unload while a receive waits frees its stream: the receive ends as
-- for an invalid handle and never reads another stream that took the handle.
function tests.unload_during_each_waiting_receive_ends_it()
  local receives = {
    text = function(s) return UVO_StreamReceiveText(s, "", 0, 0, 0, "", 300) end,
    blob = function(s) return UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 300) end,
    file = function(s) return UVO_StreamReceiveFile(s, "unload.bin", 0, 2, 5, 0) end,
  }
  for name, receive in pairs(receives) do
    local c, s = net.pair()
    local result, bytes
    local p = uvo.spawn(function() result, bytes = receive(s) end)
    uvo.yield()
    uvo.deinit()
    uvo.init()
    local c2, s2 = net.pair()
    check.truthy(c2 == s or s2 == s, name .. ": a new stream took the handle")
    UVO_StreamSendText(c2, "bytes of another stream", 0, 0)
    UVO_StreamSendText(s2, "bytes of another stream", 0, 0)
    uvo.join(p)
    check.eq(result, -1, name .. ": the receive ended as for an invalid handle")
    check.truthy(bytes == nil or bytes == "" or type(bytes) ~= "string" or not bytes:find("another"),
      name .. ": nothing of the other stream")
    release(c2, s2)
    check.eq(c > 0, true, "pair")
  end
end

-- A FIFO without a reader, or whose reader stops reading, gives an error
-- number instead of stopping every host process.
function tests.a_receive_into_a_fifo_that_would_block_gives_an_error()
  os.remove("fifo")
  assert(os.execute("mkfifo fifo"), "mkfifo")
  local c, s = net.pair()
  UVO_StreamSendText(c, "abc", 0, 0)
  check.eq(UVO_StreamReceiveFile(s, "fifo", 0, 2, 1, 0), 6, "no reader: ENXIO")
  local reader = assert(io.popen("exec python3 -c 'import os,time; f=os.open(\"fifo\",os.O_RDONLY|os.O_NONBLOCK); " ..
    "print(\"open\", flush=True); time.sleep(20)'"))
  check.eq(reader:read("l"), "open", "a reader that reads nothing")
  local p = uvo.spawn(function() UVO_StreamSendBLOB(c, string.rep("z", 1024 * 1024), 0, 0, 0, 0) end)
  local r = UVO_StreamReceiveFile(s, "fifo", 0, 2, 5, 0)
  check.eq(r, 11, "a reader that stops: EAGAIN")
  release(s)
  uvo.join(p)
  release(c)
  reader:close()
  os.remove("fifo")
end

-- TLS carries data both ways at once: four host processes, two sending
-- 4 MB each way and two receiving, and a large send while another process
-- reads the echo.
function tests.tls_carries_data_both_ways_at_once()
  local port = net.free_port()
  local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, net.LOOPBACK, 0)
  check.eq(UVO_TLSSetCertificate(l, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "certificate")
  local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  local ps = uvo.spawn(function() UVO_StreamWaitState(l, 8, 10) end)
  check.eq(UVO_StreamWaitState(c, 8, 10), 8, "client")
  uvo.join(ps)
  check.eq(UVO_StreamStatus(l, 0), 8, "server")
  local size = 4 * 1024 * 1024
  local up, down = string.rep("u", size), string.rep("d", size)
  local sent = {}
  local got = {}
  local procs = {
    uvo.spawn(function() sent.up = UVO_StreamSendBLOB(c, up, 0, 0, 0, 0) end),
    uvo.spawn(function() sent.down = UVO_StreamSendBLOB(l, down, 0, 0, 0, 0) end),
    uvo.spawn(function() got.up = select(2, UVO_StreamReceiveBLOB(l, nil, size, 0, 2, "", 1200)) end),
    uvo.spawn(function() got.down = select(2, UVO_StreamReceiveBLOB(c, nil, size, 0, 2, "", 1200)) end),
  }
  for _, p in ipairs(procs) do uvo.join(p) end
  check.eq(sent.up, 0, "sent up")
  check.eq(sent.down, 0, "sent down")
  check.truthy(got.up == up, "4 MB up arrived: " .. #(got.up or ""))
  check.truthy(got.down == down, "4 MB down arrived: " .. #(got.down or ""))
  -- An echo: one process sends 4 MB in one command while another echoes
  -- and a third reads the echo.
  local echoed = 0
  local echo = uvo.spawn(function()
    while echoed < size do
      local n, bytes = UVO_StreamReceiveBLOB(l, nil, 65536, 0, 2, "", 600)
      if n <= 0 then break end
      if UVO_StreamSendBLOB(l, bytes, 0, 0, 0, 0) ~= 0 then break end
      echoed = echoed + n
    end
  end)
  local back = {}
  local reader = uvo.spawn(function() back.bytes = select(2, UVO_StreamReceiveBLOB(c, nil, size, 0, 2, "", 1200)) end)
  check.eq(UVO_StreamSendBLOB(c, up, 0, 0, 0, 0), 0, "the large send")
  uvo.join(echo)
  uvo.join(reader)
  check.truthy(back.bytes == up, "the echo came back whole: " .. #(back.bytes or ""))
  release(c, l)
end

-- A TLS send that gives up while the peer does not read leaves its last
-- record half-written; held output flushed meanwhile (by a receive in
-- another host process, by the waiting send itself), and a shorter,
-- different send once the peer reads again, must neither break TLS ("bad
-- write retry") nor lose or repeat bytes.
function tests.tls_writes_after_a_send_that_gave_up_keep_every_byte()
  os.remove("go")
  local peer = assert(io.popen(string.format("%s read-later '%s' '%s' go", PEER, cert("localhost.pem"),
    cert("localhost.key"))))
  local port = tonumber(peer:read("l"))
  local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "connected")
  UVO_StreamSendTimeout(c, 3)
  local sent
  local p = uvo.spawn(function() sent = UVO_StreamSendBLOB(c, string.rep("x", 16 * 1024 * 1024), 0, 0, 0, 0) end)
  -- A second for the send to fill the socket and wait (it gives up after 3).
  local t0 = now()
  while now() - t0 < 1 do uvo.yield() end
  check.eq(UVO_StreamSendText(c, "held", 300, 0), 4, "held for sending")
  -- A receive sends held output first, as far as the socket takes it.
  check.eq(UVO_StreamReceiveText(c, "", 0, 0, 0, "", 30), 0, "nothing came")
  uvo.join(p)
  check.eq(sent, -1, "the large send gave up")
  check.eq(UVO_StreamStatus(c, 0), 8, "still connected")
  assert(io.open("go", "w")):close()
  check.eq(UVO_StreamSendText(c, "second", 0, 0), 0, "a different, shorter send")
  check.eq(UVO_StreamClose(c), 0, "close")
  -- The large send's pieces flush held output before them, so "held" may
  -- come between them; nothing else may.
  local got = peer:read("l")
  check.eq(got:sub(1, 2), "x*", "the large send's bytes first: " .. got)
  check.eq(got:gsub("x%*", ""), "heldsecond", "every other byte once, in order: " .. got)
  peer:close()
  os.remove("go")
  release(c)
end

check.run(tests, "wait tests", function(name)
  check.eq(UVO_StreamAt(0), 0, name .. " left streams open")
end, {
  a_receive_into_a_fifo_that_would_block_gives_an_error =
    "a FIFO is a POSIX kind of file; Windows has no file that blocks its writer like it",
  a_reset_seen_by_a_text_receive_is_20 =
    "Wine reports a peer's reset to recv as the end of the stream (0 bytes), where Windows gives WSAECONNRESET; " ..
    "the mapping 10054 -> 108 -> 20 is tested through the table of system calls (platform_test)",
})
