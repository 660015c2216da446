-- UVO_StreamStartTLS, UVO_TLSSetTrust and UVO_TLSPinServerKey: upgrades of
-- plain streams against openssl s_client (SMTP, IMAP, POP3 STARTTLS) and a
-- Python server that upgrades after a plain greeting; refusals, injected
-- plain bytes, trust settings and pins.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local files = require "files"
local net = require "net"

local cert = require "certificates"
local source = os.getenv("UVO_SOURCE_DIR")

local TLS, SERVER = 0x800, 0x1

local shell = require "shell"

-- Under Wine a Windows process's sockets are descriptors of the wineserver,
-- shared by every Wine process of the prefix (/proc/self is the
-- wineserver there), so the count says nothing and the check is left out
-- (the host object counts still run).
local function open_descriptors()
  if check.windows then return nil end
  return net.open_descriptors()
end
local function same_descriptors(before)
  if check.windows then return end
  local left, which = net.open_descriptors()
  check.eq(left, before, "no descriptor left open:\n" .. which)
end

local function line(stream, seconds)
  local _, text = UVO_StreamReceiveText(stream, "", 0, 0, 0, "\r\n", (seconds or 10) * 60)
  return text
end

-- The SHA-256 of a certificate's public key, in base64 and in hex.
local function key_pin(pem)
  local der = "openssl x509 -in " .. pem .. " -pubkey -noout | openssl pkey -pubin -outform der"
  return shell(der .. " | openssl dgst -sha256 -binary | base64"):gsub("%s", ""),
    shell(der .. " | openssl dgst -sha256 -hex"):match("(%x+)%s*$")
end

-- Runs the Python upgrading server; returns its process and port.
local function python_server(certificate, key, inject)
  local p = assert(io.popen("python3 " .. source .. "/tests/support/starttls_peer.py " .. cert(certificate) .. " "
    .. cert(key) .. (inject and " inject" or "")))
  return p, tonumber(p:read("l"))
end

-- A client conversation with the Python server up to the upgrade; before(s)
-- runs right after UVO_StreamStartTLS. Returns the stream, its final state
-- and the peer's result line (the stream is released).
local function upgrade_against_python(certificate, key, before, host)
  local peer, port = python_server(certificate, key)
  local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(s, 8, 10), 8, "plain connection")
  check.eq(line(s), "220 peer ready\r\n", "greeting")
  UVO_StreamSendText(s, "STARTTLS\r\n", 0, 0)
  check.eq(line(s), "220 go ahead\r\n", "go ahead")
  check.eq(UVO_StreamStartTLS(s, 0, host or "localhost", 0), 0, "upgrade started")
  if before then before(s) end
  local state = UVO_StreamWaitState(s, 8, 10)
  local code, reason = UVO_TLSErrorText(s, "")
  if state == 8 then
    local r, version = UVO_TLSInfo(s, "", "", 0, "")
    check.eq(r, 0, "TLS info of an upgraded stream")
    check.truthy(version:find("^TLS"), "protocol " .. version)
    check.eq(UVO_StreamStartTLS(s, 0, "localhost", 0), -2, "a second upgrade")
    check.eq(UVO_TLSSetCertificate(s, cert("localhost.pem"), cert("localhost.key"), "", ""), -5,
      "a client certificate after the handshake")
    UVO_StreamSendText(s, "over tls\n", 0, 0)
    local _, echo = UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600)
    check.eq(echo, "echo over tls\n", "the peer answers over TLS")
  end
  UVO_StreamClose(s)
  UVO_StreamRelease(s, 0)
  local result = peer:read("a")
  peer:close()
  return state, result, code, reason
end

local tests = {}

function tests.refusals_leave_the_stream_as_it_was()
  local descriptors = open_descriptors()
  check.no_leak("refusals", function()
    check.eq(UVO_StreamStartTLS(999, 0, "", 0), -1, "invalid handle")
    local listening = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
    check.eq(UVO_StreamStartTLS(listening, SERVER, "", 0), -3, "a listening stream")
    UVO_StreamRelease(listening, 0)
    local udp = UVO_DatagramOpen(0)
    check.eq(UVO_StreamStartTLS(udp, 0, "", 0), -4, "a datagram stream")
    UVO_DatagramClose(udp)

    local client, server = net.pair()
    -- Held output would go out inside TLS although written before it.
    UVO_StreamSendText(client, "held", 1, 0)
    check.eq(UVO_StreamStartTLS(client, 0, "localhost", 0), -6, "output held")
    UVO_StreamSendText(client, "\r\nEVIL\r\n", 0, 0)
    check.eq(line(server), "held\r\n", "flushed")
    -- The rest of that write waits in UVO now: a server refuses it.
    check.eq(UVO_StreamStartTLS(server, SERVER, "", 0), -7, "plain bytes read along with the request")
    check.eq(line(server), "EVIL\r\n", "still a plain stream, the bytes still there")
    -- A server without a certificate cannot take the handshake.
    check.eq(UVO_StreamStartTLS(server, SERVER, "", 0), -8, "no certificate")
    check.eq(UVO_TLSInfo(server), -2, "still plain")
    check.eq(UVO_StreamClose(client), 0, "close")
    check.eq(UVO_StreamWaitState(server, 14, 5), 14, "the peer closed")
    check.eq(UVO_StreamStartTLS(server, SERVER, "", 0), -5, "not connected")
    UVO_StreamRelease(client, 0)
    UVO_StreamRelease(server, 0)

    -- A TLS stream from a connect is refused as one upgraded already.
    local tls = UVO_StreamConnect("127.0.0.1", net.free_port(), 0, TLS, 0, 0, 0)
    if tls > 0 then
      check.eq(UVO_StreamStartTLS(tls, 0, "", 0), -2, "a TLS stream")
      UVO_StreamRelease(tls, -1)
    end
  end)
  same_descriptors(descriptors)
end

-- The peer adds a plain command behind its "go ahead", in the same write.
function tests.plain_bytes_behind_the_ready_answer_are_refused()
  check.no_leak("injection", function()
    for _, read_first in ipairs({ false, true }) do
      local peer, port = python_server("localhost.pem", "localhost.key", true)
      local s = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
      check.eq(UVO_StreamWaitState(s, 8, 10), 8, "plain connection")
      check.eq(line(s), "220 peer ready\r\n", "greeting")
      UVO_StreamSendText(s, "STARTTLS\r\n", 0, 0)
      local where = "in the socket"
      if read_first then
        check.eq(line(s), "220 go ahead\r\n", "go ahead")
        where = "in UVO"
      else
        -- Wait until the answer and the added command are both there.
        for _ = 1, 500 do
          if UVO_StreamBytesAvailable(s) >= 20 then break end
          uvo.delay(1)
        end
        check.eq(UVO_StreamBytesAvailable(s), 20, "answer and command arrived")
      end
      check.eq(UVO_StreamStartTLS(s, 0, "localhost", 0), -7, "refused, bytes " .. where)
      check.eq(UVO_TLSInfo(s), -2, "still plain")
      UVO_StreamRelease(s, -1)
      local result = peer:read("a")
      peer:close()
      check.truthy(result:find("^error"), "the peer saw no handshake: " .. result)
    end
  end)
end

-- openssl s_client talks each protocol's STARTTLS to a UVO server.
function tests.openssl_s_client_upgrades_against_a_uvo_server()
  check.eq(UVO_TLSSetCertificate(0, cert("localhost.pem"), cert("localhost.key"), "", ""), 0, "default certificate")
  local descriptors = open_descriptors()
  local conversations = {
    smtp = { "220 uvo.test ESMTP\r\n", { "^EHLO ", "250-uvo.test\r\n250 STARTTLS\r\n" },
      { "^STARTTLS\r\n$", "220 2.0.0 Ready to start TLS\r\n" } },
    imap = { "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n",
      { "^%. CAPABILITY", "* CAPABILITY IMAP4rev1 STARTTLS\r\n. OK done\r\n" },
      { "^%. STARTTLS\r\n$", ". OK Begin TLS negotiation now\r\n" } },
    pop3 = { "+OK ready\r\n", { "^STLS\r\n$", "+OK Begin TLS negotiation now.\r\n" } },
  }
  check.no_leak("s_client", function()
    for protocol, script in pairs(conversations) do
      local port = net.free_port()
      local listening = UVO_StreamListen(0, 0, port, 0, 0, 0, net.LOOPBACK, 0)
      local input = os.tmpname()
      files.write(input, "hello over tls\n")
      local client = assert(io.popen("openssl s_client -starttls " .. protocol .. " -connect 127.0.0.1:" .. port
        .. " -CAfile " .. cert("ca.pem") .. " -verify_hostname localhost -verify_return_error -quiet < "
        .. input .. " 2>&1"))
      local s = listening
      check.eq(UVO_StreamWaitState(s, 8, 10), 8, protocol .. ": accepted")
      UVO_StreamSendText(s, script[1], 0, 0)
      for i = 2, #script do
        local request = line(s)
        check.truthy(request:find(script[i][1]), protocol .. ": request " .. request)
        UVO_StreamSendText(s, script[i][2], 0, 0)
      end
      check.eq(UVO_StreamStartTLS(s, SERVER, "", 0), 0, protocol .. ": upgrade")
      check.eq(UVO_StreamWaitState(s, 8, 10), 8, protocol .. ": handshake")
      check.eq(UVO_StreamStatus(s, 0), 8, protocol .. ": connected")
      check.eq(line(s, 10):gsub("\r", ""), "hello over tls\n", protocol .. ": bytes over TLS")
      UVO_StreamSendText(s, "bye over tls\n", 0, 0)
      check.eq(UVO_StreamStartTLS(s, SERVER, "", 0), -2, protocol .. ": a second upgrade")
      check.eq(UVO_TLSInfo(s), 0, protocol .. ": TLS info")
      UVO_StreamClose(s)
      UVO_StreamRelease(s, 0)
      local out = client:read("a")
      client:close()
      os.remove(input)
      check.truthy(out:find("bye over tls", 1, true) and not out:find("error"), protocol .. ": " .. out)
    end
  end)
  UVO_TLSSetCertificate(0, "", "", "", "")
  same_descriptors(descriptors)
end

function tests.a_client_upgrade_verifies_the_python_server()
  local descriptors = open_descriptors()
  check.no_leak("client upgrades", function()
    local state, result = upgrade_against_python("localhost.pem", "localhost.key")
    check.eq(state, 8, "trusted server")
    check.truthy(result:find("^ok TLS.* over tls"), result)

    local code, reason
    state, result, code, reason = upgrade_against_python("selfsigned.pem", "selfsigned.key")
    check.eq(state, 20, "a server nobody vouches for")
    check.truthy(code ~= 0 and reason:find("certificate verify failed"), reason)
    check.truthy(result:find("^error"), result)

    state = upgrade_against_python("localhost.pem", "localhost.key", nil, "other.test")
    check.eq(state, 20, "a name the certificate does not hold")
  end)
  same_descriptors(descriptors)
end

function tests.pins_accept_exactly_the_pinned_key()
  local base64, hex = key_pin(cert("selfsigned.pem"))
  local other = key_pin(cert("localhost.pem"))
  check.eq(#base64, 44, "base64 pin")
  check.eq(#hex, 64, "hex pin")
  check.no_leak("pins", function()
    for _, pin in ipairs({ base64, "sha256//" .. base64, hex, hex:upper() }) do
      local state, result = upgrade_against_python("selfsigned.pem", "selfsigned.key", function(s)
        check.eq(UVO_TLSPinServerKey(s, pin), 0, "pin " .. pin)
      end)
      check.eq(state, 8, "the pinned self-signed server: " .. pin)
      check.truthy(result:find("^ok"), result)
    end
    -- A pin is the one key accepted, even where the chain would verify.
    local state = upgrade_against_python("localhost.pem", "localhost.key", function(s)
      check.eq(UVO_TLSPinServerKey(s, base64), 0, "pin another key")
    end)
    check.eq(state, 20, "a trusted server with another key")
    state = upgrade_against_python("selfsigned.pem", "selfsigned.key", function(s)
      check.eq(UVO_TLSPinServerKey(s, other), 0, "pin")
      check.eq(UVO_TLSPinServerKey(s, ""), 0, "and remove it")
    end)
    check.eq(state, 20, "the pin removed")

    for _, bad in ipairs({ "x", hex:sub(2), hex:sub(2) .. "g", base64:sub(1, 43) .. "A", "sha256//", base64 .. "=",
      "sha1//" .. base64 }) do
      local s = UVO_StreamConnect("127.0.0.1", net.free_port(), 0, TLS, 0, 0, 0)
      check.eq(UVO_TLSPinServerKey(s, bad), -3, "not a digest: " .. bad)
      UVO_StreamRelease(s, -1)
    end
    check.eq(UVO_TLSPinServerKey(999, base64), -1, "invalid handle")
    local listening = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSPinServerKey(listening, base64), -2, "a plain stream")
    UVO_StreamRelease(listening, 0)
    listening = UVO_StreamListen(0, 0, 0, 0, TLS, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSPinServerKey(listening, base64), -4, "a server stream")
    UVO_StreamRelease(listening, 0)
  end)
end

function tests.trust_set_by_command_replaces_the_defaults()
  shell("rm -rf trust && mkdir trust && cp " .. cert("ca.pem") .. " trust/ && openssl rehash trust 2>&1")
  shell("mkdir -p empty")
  check.no_leak("trust", function()
    check.eq(UVO_TLSSetTrust(cert("selfsigned.pem"), ""), 0, "trust the self-signed certificate only")
    check.eq(upgrade_against_python("selfsigned.pem", "selfsigned.key"), 8, "now trusted")
    check.eq(upgrade_against_python("localhost.pem", "localhost.key"), 20, "the default authority no longer")

    check.eq(UVO_TLSSetTrust("", "trust"), 0, "a hashed folder")
    check.eq(upgrade_against_python("localhost.pem", "localhost.key"), 8, "trusted through the folder")
    check.eq(UVO_TLSSetTrust("", "empty"), 0, "an empty folder")
    check.eq(upgrade_against_python("localhost.pem", "localhost.key"), 20, "nothing trusted")
    check.eq(UVO_TLSSetTrust("no-such.pem", ""), -3, "no such file")
    check.eq(UVO_TLSSetTrust("", "no-such-folder"), -3, "no such folder")
    check.eq(UVO_TLSSetTrust(cert("localhost.key"), ""), -3, "a file without certificates")
    check.eq(upgrade_against_python("localhost.pem", "localhost.key"), 20, "a refused setting changes nothing")

    check.eq(UVO_TLSSetTrust("", ""), 0, "back to the defaults")
    check.eq(upgrade_against_python("localhost.pem", "localhost.key"), 8, "SSL_CERT_FILE again")
  end)
end

check.run(tests, "STARTTLS tests")
