-- ALPN: a UVO client offering protocols to openssl s_server -alpn, a UVO
-- listening stream choosing among those openssl s_client -alpn offers, and
-- the refusals of UVO_TLSSetALPN and UVO_TLSSelectedALPN.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local net = require "net"
local shell = require "shell"

local cert = require "certificates"

local TLS = 0x800

local tests = {}

-- s_server with its protocols; the client offers its own: what UVO reads.
function tests.a_client_offers_and_reads_what_s_server_chose()
  for _, case in ipairs {
    { "h2,http/1.1", "spdy/1, http/1.1", "http/1.1" },
    { "h2,http/1.1", "h2,http/1.1", "h2" },
    { "h2", "", "" },
  } do
    local server_list, offer, expected = case[1], case[2], case[3]
    check.no_leak("client " .. offer, function()
      local port = net.free_port()
      local server = assert(io.popen(string.format(
        "echo $$; exec timeout 30 openssl s_server -accept 127.0.0.1:%d -cert %s -key %s -alpn %s -www 2>&1",
        port, cert("localhost.pem"), cert("localhost.key"), server_list)))
      local pid = server:read("l")
      local said
      repeat said = server:read("l") until said == nil or said == "ACCEPT"
      local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
      check.eq(UVO_TLSSetALPN(s, offer), 0, "offer " .. offer)
      check.eq(UVO_StreamWaitState(s, 8, 10), 8, "connected")
      local r, chosen = UVO_TLSSelectedALPN(s, "x")
      check.eq(r, 0, "read the chosen protocol")
      check.eq(chosen, expected, "offered " .. offer .. " to " .. server_list)
      check.eq(UVO_TLSSetALPN(s, "h2"), -4, "after the handshake")
      UVO_StreamRelease(s, -1)
      shell("kill " .. pid)
      server:close()
    end)
  end
end

-- s_client offers; the UVO listening stream chooses in its own order.
function tests.a_listening_stream_chooses_in_its_order()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  for _, case in ipairs {
    { "http/1.1,h2", "h2,http/1.1", "http/1.1" },
    { "h2", "h2,http/1.1", "h2" },
    { "imap", "h2,http/1.1", "" },
    { "", "h2", "" },
  } do
    local mine, offered, expected = case[1], case[2], case[3]
    check.no_leak("server " .. mine, function()
      local port = net.free_port()
      local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, net.LOOPBACK, 0)
      check.eq(UVO_TLSSetALPN(l, mine), 0, "choose from " .. mine)
      local client = assert(io.popen(string.format(
        "echo | timeout 20 openssl s_client -connect 127.0.0.1:%d -alpn %s -servername localhost 2>&1", port, offered)))
      check.eq(UVO_StreamWaitState(l, 8, 10), 8, "accepted")
      local r, chosen = UVO_TLSSelectedALPN(l, "x")
      check.eq(r, 0, "read")
      check.eq(chosen, expected, mine .. " against " .. offered)
      UVO_StreamRelease(l, 0)
      local out = client:read("a")
      client:close()
      if expected ~= "" then
        check.truthy(out:find("ALPN protocol: " .. expected, 1, true), "s_client agrees: " .. expected)
      else
        check.truthy(out:find("No ALPN negotiated", 1, true), "s_client saw none")
      end
    end)
  end
end

function tests.refusals()
  check.no_leak("refusals", function()
    check.eq(UVO_TLSSetALPN(999, "h2"), -1, "invalid handle")
    check.eq((UVO_TLSSelectedALPN(999, "")), -1, "read: invalid handle")
    local plain = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSSetALPN(plain, "h2"), -2, "a plain stream")
    check.eq((UVO_TLSSelectedALPN(plain, "")), -2, "read: a plain stream")
    UVO_StreamRelease(plain, 0)
    local l = UVO_StreamListen(0, 0, 0, 0, TLS, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSSetALPN(l, "h2,,http/1.1"), -3, "an empty name")
    check.eq(UVO_TLSSetALPN(l, string.rep("a", 256)), -3, "a name of 256 bytes")
    check.eq(UVO_TLSSetALPN(l, string.rep("a", 255)), 0, "a name of 255 bytes")
    check.eq((UVO_TLSSelectedALPN(l, "")), -3, "read before a handshake")
    UVO_StreamRelease(l, 0)
  end)
end

check.run(tests, "ALPN tests")
