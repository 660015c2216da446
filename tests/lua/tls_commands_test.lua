-- The TLS commands through the entry point: handle checks, certificates for
-- streams and for host names, the host certificate list, cipher lists, and
-- a TLS connection between two UVO streams of two host processes.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local net = require "net"

local cert = require "certificates"

local TLS = 0x800

-- A UVO server (another host process) and a UVO client, both at 8;
-- before_connect(server) runs on the listening stream first,
-- after_connect(client) on the client stream as soon as it is made.
local function tls_pair(server_flags, client_flags, before_connect, seconds, after_connect)
  local port = net.free_port()
  local server = UVO_StreamListen(0, 0, port, 0, TLS | (server_flags or 0), 0, net.LOOPBACK, 0)
  check.truthy(server > 0, "TLS listen")
  if before_connect then before_connect(server) end
  local server_state
  local p = uvo.spawn(function() server_state = UVO_StreamWaitState(server, 8, 10) end)
  local client = UVO_StreamConnect("localhost", port, 0, TLS | (client_flags or 0), 0, 0, 0)
  check.truthy(client > 0, "TLS connect")
  if after_connect then after_connect(client) end
  local client_state = UVO_StreamWaitState(client, 8, seconds or 10)
  uvo.join(p)
  return client, server, client_state, server_state
end

local tests = {}

function tests.commands_answer_invalid_plain_and_unconnected_streams()
  check.no_leak("handle checks", function()
    local r, version, cipher, bits, subject = UVO_TLSInfo(0, "x", "x", 5, "x")
    check.eq(r, 0, "info for handle 0")
    check.truthy(version:find("^OpenSSL 3"), "OpenSSL version text: " .. version)
    check.eq(cipher .. subject, "", "no cipher, no subject")
    check.eq(bits, 0, "no bits")
    r, version, cipher, bits = UVO_TLSInfo(999, "", "", 5, "")
    check.eq(r, -1, "invalid handle")
    check.eq(bits, 0, "bits cleared")
    check.eq(UVO_TLSErrorText(999, ""), -1, "error text of an invalid handle")
    check.eq(UVO_TLSSetCiphers(999, "ALL"), -1, "ciphers of an invalid handle")
    check.eq(UVO_TLSSetCertificate(999, "", "", "", ""), -1, "certificate of an invalid handle")

    local plain = UVO_StreamListen(0, 0, net.free_port(), 0, 0, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSInfo(plain), -2, "info of a plain stream")
    check.eq(UVO_TLSSetCiphers(plain, "ALL"), -2, "ciphers of a plain stream")
    check.eq(UVO_TLSSetCertificate(plain, cert("localhost.pem"), cert("localhost.key"), "", ""), -2,
      "certificate of a plain stream")
    local code, text = UVO_TLSErrorText(plain, "x")
    check.eq(code, 0, "no error on a plain stream")
    check.eq(text, "", "empty error text")
    check.eq(UVO_StreamRelease(plain, 0), 0, "release")

    local listening = UVO_StreamListen(0, 0, net.free_port(), 0, TLS, 0, net.LOOPBACK, 0)
    check.truthy(listening > 0, "a TLS listening stream without a certificate")
    check.eq(UVO_StreamStatus(listening, 0), 2, "listening")
    check.eq(UVO_TLSInfo(listening), -3, "info before a connection")
    check.eq(UVO_TLSSetCiphers(listening, "NOT-A-CIPHER"), -3, "rejected list")
    code, text = UVO_TLSErrorText(listening, "")
    check.truthy(code ~= 0 and text:find("no cipher match"), "rejection reason: " .. text)
    check.eq(UVO_TLSSetCiphers(listening, ""), 0, "the default list")
    check.eq(UVO_TLSSetCiphers(listening, "ECDHE-ECDSA-AES128-GCM-SHA256"), 0, "accepted list")
    -- Cut at its U+0000 the list would be the accepted one above.
    check.eq(UVO_TLSSetCiphers(listening, "ECDHE-ECDSA-AES128-GCM-SHA256\0x"), -3, "a list holding U+0000")
    check.eq(UVO_TLSSetCertificate(listening, cert("localhost.pem") .. "\0x", cert("localhost.key") .. "\0x", "", ""),
      -3, "paths holding U+0000 name no file")
    check.eq(UVO_TLSSetCertificate(listening, cert("localhost.pem"), cert("localhost.key"), "", ""), 0,
      "the same paths without U+0000")
    check.eq(UVO_StreamRelease(listening, 0), 0, "release")
  end)
end

function tests.host_certificate_table_adds_replaces_removes_and_lists_in_id_order()
  check.no_leak("table", function()
    local pem, key = cert("alpha.pem"), cert("alpha.key")
    local r, ids, names = UVO_TLSListHostCertificates(uvo.longint_array { 9, 9 }, uvo.text_array { "a", "b" })
    check.eq(r, 0, "no table")
    check.same(ids, uvo.longint_array {}, "ids emptied")
    check.same(names, uvo.text_array {}, "names emptied")

    check.eq(UVO_TLSSetHostCertificate(7, "seven.test", pem, key, "", ""), 0, "add 7")
    check.eq(UVO_TLSSetHostCertificate(3, "three.test", cert("beta.pem"), cert("beta.key"), "", ""), 0, "add 3")
    check.eq(UVO_TLSSetHostCertificate(70000, "big.test", pem, key, "", ""), 0, "add 70000")
    check.eq(UVO_TLSSetHostCertificate(12, "twelve.test", cert("localhost.pem"), cert("encrypted.key"),
      "open sesame", ""), 0, "add 12 with an encrypted key")
    r, ids, names = UVO_TLSListHostCertificates(uvo.longint_array {}, uvo.text_array { "old" })
    check.eq(r, 4, "four entries")
    check.same(ids, uvo.longint_array { 3, 7, 12, 70000 }, "ascending ids")
    check.same(names, uvo.text_array { "three.test", "seven.test", "twelve.test", "big.test" }, "names")
    r, ids = UVO_TLSListHostCertificates(uvo.integer_array { 1, 2, 3, 4, 5, 6 }, uvo.text_array {})
    check.same(ids, uvo.integer_array { 3, 7, 12, 4464 }, "low 16 bits in an integer array")

    check.eq(UVO_TLSListHostCertificates(uvo.real_array { 1.5 }, uvo.text_array {}), -1, "a real array is refused")
    check.eq(UVO_TLSListHostCertificates(uvo.longint_array {}, uvo.longint_array {}), -1, "names not texts")

    -- Failures: the entry with that id is gone, nothing added.
    check.eq(UVO_TLSSetHostCertificate(7, "seven.test", pem, cert("beta.key"), "", ""), -4, "key mismatch")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", pem, cert("missing.key"), "", ""), -4, "no key file")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", cert("missing.pem"), key, "", ""), -3, "no certificate file")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", pem, key, "", cert("missing.pem")), -3, "no chain file")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", cert("localhost.pem"), cert("encrypted.key"), "wrong", ""),
      -4, "wrong password")
    -- A path holding U+0000 names no file (cut, each would name a good one).
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", pem .. "\0x", key, "", ""), -3, "certificate path with U+0000")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", pem, key .. "\0x", "", ""), -4, "key path with U+0000")
    check.eq(UVO_TLSSetHostCertificate(20, "x.test", pem, key, "", pem .. "\0x"), -3, "chain path with U+0000")
    check.eq(UVO_TLSSetHostCertificate(21, "", "", "", "", ""), -1, "unknown id, nothing to add")
    check.eq(UVO_TLSSetHostCertificate(3, "", "", "", "", ""), 0, "existing id, empty name: removed")
    r, ids = UVO_TLSListHostCertificates(uvo.longint_array {}, uvo.text_array {})
    check.same(ids, uvo.longint_array { 12, 70000 }, "7 failed and 3 removed")
    check.eq(UVO_TLSSetHostCertificate(-1, "", "", "", "", ""), 0, "clear all")
    check.eq(UVO_TLSListHostCertificates(uvo.longint_array {}, uvo.text_array {}), 0, "empty again")
  end)
end

function tests.uvo_client_and_uvo_server_talk_tls_and_report_the_session()
  check.no_leak("pair", function()
    check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("encrypted.key"), "open sesame", ""), 0,
      "default certificate")
    local client, server, cs, ss = tls_pair()
    check.eq(cs, 8, "client connected")
    check.eq(ss, 8, "server accepted")
    local r, protocol, cipher, bits, subject = UVO_TLSInfo(client, "", "", 0, "")
    check.eq(r, 0, "client info")
    check.eq(protocol, "TLSv1.3", "protocol")
    check.truthy(cipher:find("^TLS_"), "a TLS 1.3 suite: " .. cipher)
    check.truthy(bits >= 128, "secret bits")
    check.truthy(subject:find("CN=localhost", 1, true), "server certificate: " .. subject)
    r, protocol, cipher, bits, subject = UVO_TLSInfo(server, "", "", 0, "")
    check.eq(r, 0, "server info")
    check.eq(subject, "", "the client presented no certificate")
    check.eq(UVO_StreamClose(client), 0, "close sends the close alert")
    check.eq(UVO_StreamWaitState(server, 14, 5), 14, "the server sees the close")
    check.eq(UVO_StreamRelease(client, 0), 0, "release client")
    check.eq(UVO_StreamRelease(server, 0), 0, "release server")
    UVO_TLSSetCertificate(0, "", "", "", "")
  end)
end

function tests.cipher_list_and_version_flags_decide_the_session()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default")
  local suite = "ECDHE-ECDSA-CHACHA20-POLY1305"
  local client, server, cs, ss = tls_pair(0, 0x8000 | 0x20000, function(l)
    check.eq(UVO_TLSSetCiphers(l, suite), 0, "server cipher list")
  end)
  check.eq(cs, 8, "TLS 1.2 client connected")
  check.eq(ss, 8, "server accepted")
  local _, protocol, cipher, bits = UVO_TLSInfo(client, "", "", 0, "")
  check.eq(protocol, "TLSv1.2", "TLS 1.2 only")
  check.eq(cipher, suite, "the one suite the server accepts")
  check.eq(bits, 256, "secret bits")
  UVO_StreamRelease(client, -1)
  UVO_StreamRelease(server, -1)

  -- The client's own list, set right after the connect, reaches its hello:
  -- the server offers every suite, the client one other.
  local client_suite = "ECDHE-ECDSA-AES128-GCM-SHA256"
  client, server, cs, ss = tls_pair(0, 0x8000 | 0x20000, nil, nil, function(c)
    check.eq(UVO_TLSSetCiphers(c, client_suite), 0, "client cipher list")
  end)
  check.eq(cs, 8, "client with its own list connected")
  check.eq(ss, 8, "server accepted it")
  _, protocol, cipher = UVO_TLSInfo(client, "", "", 0, "")
  check.eq(protocol, "TLSv1.2", "TLS 1.2 only")
  check.eq(cipher, client_suite, "the one suite the client offers")
  UVO_StreamRelease(client, -1)
  UVO_StreamRelease(server, -1)

  -- A TLS 1.2-only client against a TLS 1.3-only server never gets there.
  client, server, cs, ss = tls_pair(0x10000, 0x8000 | 0x20000, nil, 1)
  check.eq(cs, 20, "the client's handshake failed for good")
  check.truthy(ss == 14 or ss == 20, "the server's handshake failed: " .. ss)
  local code, text = UVO_TLSErrorText(client, "")
  check.truthy(code ~= 0 and text ~= "", "client reason: " .. text)
  code, text = UVO_TLSErrorText(server, "")
  check.truthy(code ~= 0 and text:find("^error:"), "server reason: " .. text)
  UVO_StreamRelease(client, 0)
  UVO_StreamRelease(server, 0)
  UVO_TLSSetCertificate(0, "", "", "", "")
end

function tests.stream_that_closed_first_sees_the_peer_close_after_its_alert()
  -- The peer's close alert arrives ahead of its end of the connection: the
  -- stream in 12 must read past it to reach 18, in either role.
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default")
  for _, first in ipairs({ "server", "client" }) do
    local client, server, cs, ss = tls_pair()
    check.eq(cs, 8, first .. ": client connected")
    check.eq(ss, 8, first .. ": server accepted")
    local closer, other = server, client
    if first == "client" then closer, other = client, server end
    check.eq(UVO_StreamSendText(closer, "last words", 0, 0), 0, first .. ": send")
    check.eq(UVO_StreamClose(closer), 0, first .. ": close")
    local n, text = UVO_StreamReceiveText(other, "", 10, 0, 0, "", 300)
    check.eq(text, "last words", first .. ": the peer reads what came before the close")
    check.eq(UVO_StreamWaitState(other, 14, 5), 14, first .. ": the peer sees the close")
    check.eq(UVO_StreamClose(other), 0, first .. ": the peer closes too")
    check.eq(UVO_StreamWaitState(closer, 18, 5), 18, first .. ": closed on both sides")
    UVO_StreamRelease(client, 0)
    UVO_StreamRelease(server, 0)
  end
  UVO_TLSSetCertificate(0, "", "", "", "")
end

-- A server handshake that must wait for the socket (a certificate far larger
-- than the socket buffers, a client that never reads) gives the other
-- processes turns from inside a status poll, which holds the stream for no
-- command of its own. A release meanwhile must be refused (-2), not free the
-- record under the poll.
function tests.a_handshake_that_waits_for_the_socket_leaves_polls_and_releases_free()
  local names = {}
  for i = 1, 3000 do names[i] = "DNS:name" .. i .. ".uvo.test" end
  check.truthy(os.execute("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
    .. " -subj /CN=big -keyout big.key -out big.pem -addext subjectAltName=" .. table.concat(names, ",")
    .. " 2>/dev/null"), "a large certificate")
  check.eq(UVO_TLSSetCertificate(0, "big.pem", "big.key", "", ""), 0, "default certificate")
  local port = net.free_port()
  local server = UVO_StreamListen(0, 0, port, 4096, TLS, 0, net.LOOPBACK, 0)
  check.truthy(server > 0, "TLS listen")
  UVO_StreamSendTimeout(server, 1)
  local client = assert(io.popen("python3 -c \"" .. [[
import socket, ssl, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', ]] .. port .. [[))
c = ssl.create_default_context()
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
t = c.wrap_socket(s, do_handshake_on_connect=False)
t.setblocking(False)
try:
    t.do_handshake()
except ssl.SSLWantReadError:
    pass
time.sleep(3)
]] .. "\""))
  -- The handshake's answer does not fit the socket: the step leaves it with
  -- OpenSSL and the poll returns at once, without giving another process a
  -- turn; the stream waits in 4 and can be released at any time.
  local other = UVO_StreamListen(0, 0, net.free_port(), 0, 0, 0, net.LOOPBACK, 0)
  local turns = 0
  local p = uvo.spawn(function()
    while turns >= 0 do
      turns = turns + 1
      uvo.delay(1)
    end
  end)
  local states
  local deadline = os.time() + 10
  repeat
    uvo.delay(1)
    local before = turns
    _, states = UVO_StreamSelect(uvo.longint_array { server, other }, uvo.longint_array { 77, 77 }, 8)
    check.eq(turns, before, "a select gives no other process a turn")
  until states[1] == 4 or os.time() > deadline
  check.eq(states[1], 4, "the handshake waits for the client")
  check.eq(states[2], 2, "the other stream is polled as well")
  turns = -1
  uvo.join(p)
  check.eq(UVO_StreamRelease(server, 0), 0, "released at once")
  check.eq(UVO_StreamRelease(other, 0), 0, "the other stream too")
  UVO_TLSSetCertificate(0, "", "", "", "")
  client:close()
end

-- Python's ssl server sends bytes and ends the connection with its close
-- alert (14) or with a FIN and no alert (20, the reason in the error text).
-- A receive that keeps the stream (mode bit 2) leaves the end to be read.
function tests.a_tls_stream_cut_short_is_told_from_a_clean_close()
  local script = os.getenv("UVO_SOURCE_DIR") .. "/tests/support/tls_peer.py"
  for _, case in ipairs { { "notify", 14, "" }, { "fin", 20, "unexpected eof while reading" } } do
    local how, wanted, reason = case[1], case[2], case[3]
    check.no_leak(how, function()
      local peer = assert(io.popen("python3 " .. script .. " ending " .. cert("localhost.pem") .. " "
        .. cert("localhost.key") .. " " .. how .. " 3000"))
      local port = tonumber(peer:read("l"))
      local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
      check.eq(UVO_StreamWaitState(s, 8, 10), 8, how .. ": connected")
      local n = UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 600)
      check.eq(n, 3000, how .. ": every byte, until the end")
      check.eq(UVO_StreamStatus(s, 0), wanted, how .. ": how it ended")
      local code, text = UVO_TLSErrorText(s, "")
      check.eq(code ~= 0, reason ~= "", how .. ": an error code only for the cut")
      check.truthy(text:find(reason, 1, true), how .. ": " .. text)
      check.eq(UVO_StreamRelease(s, 0), 0, how .. ": released")
      check.eq(peer:read("a"), "done\n", how .. ": the peer is done")
      peer:close()
    end)
  end
end

-- A client that finishes its handshake and sends its request before the
-- server looks again, then ends: what it sent is the handshake's to read
-- first. With its close alert behind the request the handshake completes
-- (8), the request is read, and the stream then shows the clean close
-- (14); with a bare FIN it completes too, and the end without an alert
-- shows as 20 once the request is read; a reset (20) stops at once. A
-- client gone after its hello, before the accept, fails the handshake
-- that the accept starts (20, as any failed handshake, with the reason).
-- The server's session tickets (TLS 1.3), written once the client's
-- Finished is read, meet a client that has gone (a broken pipe or a
-- reset): they change nothing, as OpenSSL takes them as sent.
-- Under Wine a reset reads as the end of the stream, behind the bytes that
-- came before it (docs/porting.md, "Under Wine"): the reset case goes as
-- the FIN case does there, where Windows and Linux stop at once.
function tests.a_handshake_finished_before_the_end_is_completed()
  local script = os.getenv("UVO_SOURCE_DIR") .. "/tests/support/tls_peer.py"
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  for _, case in ipairs {
    { "notify", 8, "request", 14 },
    { "fin", 8, "request", 20 },
    check.wine and { "reset", 8, "request", 20 } or { "reset", 20, nil, 20, "Connection reset by peer" },
    { "hello", 20, nil, 20, "unexpected eof while reading" },
  } do
    local how, handshake, request, ended, reason = case[1], case[2], case[3], case[4], case[5]
    check.no_leak(how, function()
      local port = net.free_port()
      local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, net.LOOPBACK, 0)
      check.truthy(l > 0, how .. ": listen")
      local go = os.tmpname()
      os.remove(go)
      local peer = assert(io.popen("python3 " .. script .. (how == "hello" and " hello " .. port
        or " finish " .. port .. " " .. how .. " " .. go)))
      if how ~= "hello" then
        -- Reading the peer's lines holds the turn: no poll runs meanwhile.
        -- The client's last flight waits for the go file, so the accept's
        -- wait cannot see it.
        check.eq(peer:read("l"), "hello", how .. ": the client hello is out")
        check.eq(UVO_StreamWaitState(l, 4, 10), 4, how .. ": accepted, the server's flight sent")
        assert(io.open(go, "w")):close()
        check.eq(peer:read("l"), "done", how .. ": the client finished and ended")
        os.remove(go)
      else
        check.eq(peer:read("l"), "sent", how .. ": the client sent its hello and went")
      end
      check.eq(UVO_StreamWaitState(l, 8, 10), handshake, how .. ": the handshake")
      if reason then
        local _, text = UVO_TLSErrorText(l, "")
        check.truthy(text:find(reason, 1, true), how .. ": why: " .. text)
      end
      if request then
        local n, text = UVO_StreamReceiveText(l, "", 100, 0, 4, "\r\n", 120)
        check.eq(text, "request\r\n", how .. ": the request, up to its terminator")
        check.eq(n, 9, how .. ": its length")
      end
      check.eq(UVO_StreamWaitState(l, ended, 5), ended, how .. ": how it ended")
      check.eq(UVO_StreamRelease(l, 0), 0, how .. ": released")
      peer:close()
    end)
  end
  UVO_TLSSetCertificate(0, "", "", "", "")
end

check.run(tests, "TLS command tests")
