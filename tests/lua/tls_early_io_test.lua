-- Sends and receives issued on a TLS stream before anything polled it: a
-- connect with TLS, a STARTTLS upgrade, a listening stream that has just
-- accepted (state 4). Each steps the handshake first, as a wait would, and
-- then moves its bytes; against Python's ssl module as the other side.
local check = require "check"
local net = require "net"
local cert = require "certificates"

local TLS = 0x800
local here = os.getenv("UVO_SOURCE_DIR") .. "/tests/support/"
local PEER = "python3 '" .. here .. "tls_peer.py'"

local tests = {}

-- A Python server that greets once the handshake is done: its process and port.
local function greeter()
  local peer = assert(io.popen(PEER .. " greeter " .. cert("localhost.pem") .. " " .. cert("localhost.key")))
  return peer, tonumber(peer:read("l"))
end

function tests.a_client_receive_before_any_poll_runs_the_handshake()
  -- Time-outs: 5 s, and none (which ends only with the line or the end).
  for _, timeout in ipairs { 300, -1 } do
    local what = "time-out " .. timeout
    check.no_leak(what, function()
      local peer, port = greeter()
      local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
      check.truthy(c > 0, what .. ": connect")
      UVO_StreamSendTimeout(c, 10)
      local n, line = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", timeout)
      check.eq(line, "220 ready\r\n", what .. ": the greeting, read through the handshake")
      check.eq(n, 11, what .. ": its length")
      check.eq(UVO_StreamSendText(c, "EHLO me\r\n"), 0, what .. ": the answer goes out")
      _, line = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 300)
      check.eq(line, "250 EHLO me\r\n", what .. ": the reply")
      check.eq(UVO_StreamRelease(c, 0), 0, what .. ": released")
      check.eq(peer:read("l"), "ok EHLO me", what .. ": the peer's view")
      peer:close()
    end)
  end
end

function tests.a_client_send_before_any_poll_runs_the_handshake()
  check.no_leak("send first", function()
    local peer, port = greeter()
    local c = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    UVO_StreamSendTimeout(c, 10)
    check.eq(UVO_StreamSendText(c, "EHLO early\r\n"), 0, "sent through the handshake")
    check.eq(UVO_StreamStatus(c, 0), 8, "connected by the send")
    local _, lines = UVO_StreamReceiveText(c, "", 27, 0, 0, "", 300)
    check.eq(lines, "220 ready\r\n250 EHLO early\r\n", "greeting and reply")
    check.eq(UVO_StreamRelease(c, 0), 0, "released")
    check.eq(peer:read("l"), "ok EHLO early", "the peer's view")
    peer:close()
  end)
end

-- STARTTLS: the send right after UVO_StreamStartTLS runs the handshake.
function tests.an_upgraded_client_sends_before_any_poll()
  check.no_leak("upgrade", function()
    local peer = assert(io.popen("python3 '" .. here .. "starttls_peer.py' " .. cert("localhost.pem") .. " " ..
      cert("localhost.key")))
    local port = tonumber(peer:read("l"))
    local c = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
    check.eq(UVO_StreamWaitState(c, 8, 5), 8, "plain connection")
    UVO_StreamSendTimeout(c, 10)
    local _, line = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 300)
    check.eq(line, "220 peer ready\r\n", "plain greeting")
    UVO_StreamSendText(c, "STARTTLS\r\n")
    _, line = UVO_StreamReceiveText(c, "", 0, 0, 0, "\r\n", 300)
    check.eq(line, "220 go ahead\r\n", "go ahead")
    check.eq(UVO_StreamStartTLS(c, 0, "localhost", 0), 0, "upgrade")
    check.eq(UVO_StreamSendText(c, "hello\r\n"), 0, "sent through the handshake")
    _, line = UVO_StreamReceiveText(c, "", 0, 0, 0, "\n", 300)
    check.eq(line, "echo hello\n", "the answer over TLS")
    check.eq(UVO_StreamRelease(c, 0), 0, "released")
    check.eq(peer:read("l"), "ok TLSv1.3 hello", "the peer's view")
    peer:close()
  end)
end

-- A server upgrading with STARTTLS greets over TLS at once: the send steps
-- the server's handshake first.
function tests.an_upgraded_server_sends_before_any_poll()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  check.no_leak("server upgrade", function()
    local port = net.free_port()
    local l = UVO_StreamListen(0, 0, port, 0, 0, 0, net.LOOPBACK, 0)
    local peer = assert(io.popen(PEER .. " upgrading " .. port .. " " .. cert("ca.pem") .. " localhost"))
    check.eq(UVO_StreamWaitState(l, 8, 10), 8, "plain connection")
    UVO_StreamSendTimeout(l, 10)
    local _, line = UVO_StreamReceiveText(l, "", 0, 0, 0, "\r\n", 300)
    check.eq(line, "STARTTLS\r\n", "the client asks for TLS")
    check.eq(UVO_StreamSendText(l, "220 go ahead\r\n"), 0, "go ahead")
    check.eq(UVO_StreamStartTLS(l, 1, "", 0), 0, "upgrade")
    check.eq(UVO_StreamSendText(l, "220 ready\r\n"), 0, "greeting sent through the handshake")
    _, line = UVO_StreamReceiveText(l, "", 0, 0, 0, "\r\n", 300)
    check.eq(line, "QUIT\r\n", "the client's answer over TLS")
    check.eq(UVO_StreamSendText(l, "221 bye\r\n"), 0, "reply")
    check.eq(peer:read("l"), "ok 220 ready | 221 bye", "the peer's view")
    check.eq(UVO_StreamRelease(l, 0), 0, "released")
    peer:close()
  end)
  UVO_TLSSetCertificate(0, "", "", "", "")
end

-- A listening stream that has accepted (4) sends its greeting, or reads its
-- client's first line, before anything else polls it.
function tests.an_accepted_stream_sends_and_receives_in_4()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  for _, first in ipairs { "send", "receive" } do
    check.no_leak(first, function()
      local port = net.free_port()
      local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, net.LOOPBACK, 0)
      check.truthy(l > 0, first .. ": listen")
      UVO_StreamSendTimeout(l, 10)
      local mode = first == "send" and " greeted " .. port .. " " .. cert("ca.pem") .. " localhost"
        or " client " .. port .. " " .. cert("ca.pem") .. " localhost 1000"
      -- The client holds its hello a while: the wait sees the accept (4),
      -- not a handshake already done on a fast machine.
      local peer = assert(io.popen("TLS_PEER_HOLD_HELLO=0.3 " .. PEER .. mode))
      check.eq(UVO_StreamWaitState(l, 4, 10), 4, first .. ": accepted, the handshake under way")
      if first == "send" then
        check.eq(UVO_StreamSendText(l, "220 ready\r\n"), 0, "greeting sent through the handshake")
        local _, line = UVO_StreamReceiveText(l, "", 0, 0, 0, "\r\n", 300)
        check.eq(line, "QUIT\r\n", "the client's answer")
        check.eq(UVO_StreamSendText(l, "221 bye\r\n"), 0, "reply")
        check.eq(peer:read("l"), "ok 220 ready | 221 bye", "the peer's view")
      else
        local _, line = UVO_StreamReceiveText(l, "", 0, 0, 0, "\n", 300)
        check.eq(line, "1000\n", "the client's first line, read through the handshake")
      end
      check.eq(UVO_StreamRelease(l, 0), 0, first .. ": released")
      peer:close()
    end)
  end
  UVO_TLSSetCertificate(0, "", "", "", "")
end

check.run(tests, "TLS early send and receive tests")
