-- How text and BLOB receives end: a peer's close ends a text receive's wait
-- early whatever its time-out; UVO_StreamStatus item 30 tells a terminator
-- found from a time-out or a count (mode bit 8 drops the terminator, so the
-- results alone are the same); and a quoted-printable escape received in a
-- single-byte character set is a byte of that set.
local check = require "check"
local net = require "net"
local cert = require "certificates"

local here = os.getenv("UVO_SOURCE_DIR") .. "/tests/support/"
local PEER = "python3 '" .. here .. "wait_peer.py'"
local TLS = 0x800

local function now()
  local p = assert(io.popen("date +%s.%N"))
  local t = tonumber(p:read("l"))
  p:close()
  return t
end

local tests = {}

-- The peer (a stream of this host, in a process of its own) sends `before`
-- and closes half a second into a 3-second receive (180 ticks): the receive
-- ends with what came, well before its time-out.
function tests.a_close_ends_a_text_receive_with_a_time_out()
  local cases = {
    -- what, bytes before the close, count, terminator, expected text
    { "FIN, nothing sent", "", 0, "\r\n", "" },
    { "a partial line, then FIN", "USER al", 0, "\r\n", "USER al" },
    { "a partial count, then FIN", "12345", 100, "", "12345" },
  }
  for _, case in ipairs(cases) do
    local what, before, count, terminator, expected = case[1], case[2], case[3], case[4], case[5]
    local c, s = net.pair()
    local closer = uvo.spawn(function()
      if before ~= "" then UVO_StreamSendText(s, before, 0, 0) end
      uvo.delay(30)
      UVO_StreamClose(s)
    end)
    local t0 = now()
    local r, text = UVO_StreamReceiveText(c, "", count, 0, 0, terminator, 180)
    local elapsed = now() - t0
    uvo.join(closer)
    check.eq(text, expected, what .. ": text")
    check.eq(r, #expected, what .. ": result")
    check.truthy(elapsed < 2, string.format("%s: the receive ended %.2f s after it began", what, elapsed))
    check.eq(UVO_StreamStatus(c, 30), 3, what .. ": ended otherwise than at a terminator or count")
    UVO_StreamRelease(c, 0)
    UVO_StreamRelease(s, 0)
  end
end

-- A TLS peer that sends "abc" and its close alert (its TCP end left open).
function tests.a_tls_close_alert_ends_a_text_receive_with_a_time_out()
  local peer = assert(io.popen(string.format("%s close-alert '%s' '%s' 8", PEER, cert("localhost.pem"),
    cert("localhost.key"))))
  local port = tonumber(peer:read("l"))
  local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "connected")
  local t0 = now()
  local r, text = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 300)
  local first = now() - t0
  -- "abc" may come in the first pass (count 0 ends there): then the next
  -- receive meets the close.
  if r == 3 then
    t0 = now()
    r = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 300)
    first = now() - t0
    check.eq(r, 0, "nothing after the alert")
  else
    check.eq(text, "abc", "the bytes before the alert")
  end
  check.truthy(first < 3, string.format("the alert ended the 5-second receive after %.2f s", first))
  UVO_StreamClose(c)
  peer:close()
  UVO_StreamRelease(c, 0)
end

-- Item 30: 1 at the terminator, 2 at the count, 3 otherwise; the POP3 case
-- (mode 8 drops the terminator) is the one where nothing else tells.
function tests.status_item_30_tells_how_a_receive_ended()
  local c, s = net.pair()
  check.eq(UVO_StreamStatus(c, 30), 0, "no receive yet")
  local function blob(count, mode, timeout)
    return UVO_StreamReceiveBLOB(c, nil, count, 0, 2 | mode, "\r\n.\r\n", timeout)
  end
  -- A complete answer.
  UVO_StreamSendText(s, "+OK\r\nline\r\n.\r\n", 0, 0)
  local n, got = blob(0, 8, 120)
  check.eq(got, "+OK\r\nline", "the answer, its end dropped")
  check.eq(UVO_StreamStatus(c, 30), 1, "ended at the terminator")
  -- A cut answer: the same kind of result, but a time-out.
  UVO_StreamSendText(s, "+OK\r\nline", 0, 0)
  n, got = blob(0, 8, 30)
  check.eq(got, "+OK\r\nline", "the cut answer")
  check.eq(n, #got, "bytes added")
  check.eq(UVO_StreamStatus(c, 30), 3, "ended by the time-out")
  -- The count.
  UVO_StreamSendText(s, "abcdef", 0, 0)
  n = blob(3, 0, 120)
  check.eq(n, 3, "three bytes")
  check.eq(UVO_StreamStatus(c, 30), 2, "ended at the count")
  -- The text command: at a terminator waiting in the stream, at one read
  -- from the socket, at a count, and by a time-out.
  check.eq((UVO_StreamReceiveText(c, "", 0, 0, 0, "f", 120)), 3, "def")
  check.eq(UVO_StreamStatus(c, 30), 1, "text: the terminator (pending)")
  UVO_StreamSendText(s, "xy\r\n", 0, 0)
  check.eq((UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 120)), 4, "a line")
  check.eq(UVO_StreamStatus(c, 30), 1, "text: the terminator")
  UVO_StreamSendText(s, "12345", 0, 0)
  check.eq((UVO_StreamReceiveText(c, "", 5, 0, 0, "\r\n", 120)), 5, "five")
  check.eq(UVO_StreamStatus(c, 30), 2, "text: the count")
  check.eq((UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 10)), 0, "nothing")
  check.eq(UVO_StreamStatus(c, 30), 3, "text: the time-out")
  UVO_StreamRelease(c, 0)
  UVO_StreamRelease(s, 0)
end

-- Quoted-printable decoding of a received text: in a single-byte set (0x4000
-- code 100, 0x2 code 1005) "=E9" is the byte 0xE9 of that set, as
-- UVO_DecodeQuotedPrintableBLOB gives it; in UTF-8 the escapes are UTF-8.
function tests.quoted_printable_escapes_are_bytes_of_the_receive_set()
  local c, s = net.pair()
  local cases = {
    -- what, flags, wire bytes, expected text
    { "code 100", 0x4000 + 0x400, "caf=E9 =3D =c3\r\n", "café = Ã\r\n" },
    { "code 1005", 0x2 + 0x400, "caf=E9\r\n", nil },
    { "UTF-8", 0x1000 + 0x400, "caf=C3=A9\r\n", "café\r\n" },
    { "code 100 with line ends", 0x4000 + 0x400 + 0x8, "caf=E9\r\n", "café\r" },
  }
  for _, case in ipairs(cases) do
    local what, flags, wire, expected = case[1], case[2], case[3], case[4]
    UVO_StreamSendText(s, wire, 0, 0x2000)
    local r, text = UVO_StreamReceiveText(c, "", 0, flags, 0, "\r\n", 120)
    check.eq(r, #wire, what .. ": bytes received")
    if expected then
      check.eq(text, expected, what)
    else
      -- 1005 is a single-byte set of its own: the escape is its byte, which
      -- that set reads as its code 1005 text does.
      UVO_StreamSendText(s, "café\r\n", 0, 0x2000)
      local _, plain = UVO_StreamReceiveText(c, "", 0, 0x2, 0, "\r\n", 120)
      check.eq(text, plain, what .. ": the escape is the set's byte")
    end
  end
  UVO_StreamRelease(c, 0)
  UVO_StreamRelease(s, 0)
end

-- A stream keeps the bytes of its last text terminator; a receive with
-- another terminator, or the same one in another character set, looks for
-- its own, on one stream and across streams.
function tests.each_text_receive_looks_for_its_own_terminator()
  local c, s = net.pair()
  local c2, s2 = net.pair()
  -- "é" is C3 A9 in UTF-8 (0x1000) and E9 in the default set (0x4000).
  check.eq(UVO_StreamSendBLOB(s, "a\nb\r\nc;d\r\n1\xC3\xA92\xE93\r\n", 0, 0, 0, 0), 0, "sent")
  check.eq(UVO_StreamSendBLOB(s2, "x;y\r\n", 0, 0, 0, 0), 0, "sent")
  uvo.delay(2)
  local cases = {
    -- stream, terminator, flags, expected line
    { c, "\r\n", 0x1000, "a\nb\r\n" },
    { c, ";", 0x1000, "c;" },
    { c2, "\r\n", 0x1000, "x;y\r\n" },
    { c, "\r\n", 0x1000, "d\r\n" },
    { c, "é", 0x1000, "1é" },
    { c, "é", 0x4000, "2é" },
    { c, "\r\n", 0x4000, "3\r\n" },
  }
  for i, case in ipairs(cases) do
    local stream, terminator, flags, expected = case[1], case[2], case[3], case[4]
    local r, text = UVO_StreamReceiveText(stream, "", 0, flags, 0, terminator, 120)
    check.eq(text, expected, "receive " .. i)
    check.eq(UVO_StreamStatus(stream, 30), 1, "receive " .. i .. ": at its terminator")
  end
  for _, stream in ipairs({ c, s, c2, s2 }) do UVO_StreamRelease(stream, 0) end
end

-- What a time-out of 0 (and a negative one) means, by command: "a" waits in
-- the stream, "b" comes a tenth of a second later, then the peer closes.
-- The text command takes one look; the BLOB command goes on until a look
-- finds nothing; the file command has no deadline and waits for the end;
-- a negative time-out waits for the count.
function tests.each_receive_reads_its_time_out_in_its_own_way()
  local cases = {
    -- what, receive, expected bytes, expected result
    { "text, 0, count 10: one look", function(c) return UVO_StreamReceiveText(c, "", 10, 0, 0, "", 0) end, "a", 1 },
    { "BLOB, 0, count 10: until a look is empty",
      function(c) return UVO_StreamReceiveBLOB(c, nil, 10, 0, 2, "", 0) end, "a", 1 },
    { "file, 0: until the peer's end", function(c)
        local r = UVO_StreamReceiveFile(c, "timeouts.bin", 0, 2, 0, 0)
        local f = assert(io.open("timeouts.bin", "rb"))
        local got = f:read("a")
        f:close()
        os.remove("timeouts.bin")
        return r, got
      end, "ab", -1 },
    { "text, -1, count 2: the count", function(c) return UVO_StreamReceiveText(c, "", 2, 0, 0, "", -1) end, "ab", 2 },
    { "BLOB, -1, count 2: the count", function(c) return UVO_StreamReceiveBLOB(c, nil, 2, 0, 2, "", -1) end, "ab", 2 },
  }
  for _, case in ipairs(cases) do
    local what, receive, expected, result = case[1], case[2], case[3], case[4]
    local c, s = net.pair()
    check.eq(UVO_StreamSendText(s, "a", 0, 0), 0, what .. ": sent")
    uvo.delay(2)
    local sender = uvo.spawn(function()
      uvo.delay(6)
      UVO_StreamSendText(s, "b", 0, 0)
      uvo.delay(6)
      UVO_StreamClose(s)
    end)
    local r, got = receive(c)
    uvo.join(sender)
    check.eq(got, expected, what .. ": bytes")
    check.eq(r, result, what .. ": result")
    UVO_StreamRelease(c, 0)
    UVO_StreamRelease(s, 0)
  end
end

check.run(tests, "receive end tests")
