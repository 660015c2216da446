-- A short tour of UVO through the host stand-in: a TCP connection on
-- loopback served and used by two host processes that exchange lines,
-- the same over TLS with a certificate the demo makes itself, codecs, a
-- digest, an Internet date and a text queue between the processes.
local LOOPBACK = 0x7F000001

local function say(fmt, ...) print(string.format(fmt, ...)) end

-- The TLS client trusts OpenSSL's default paths, so SSL_CERT_FILE names the
-- certificate the demo makes. OpenSSL reads it from the environment: the demo
-- makes a certificate and key in a temporary folder (nothing is kept), then
-- runs itself again in the same uvo-host with SSL_CERT_FILE set.
local certificates = os.getenv("UVO_DEMO_CERTIFICATES")
if certificates == nil then
  local function sh(command)
    local p = assert(io.popen(command))
    local out = p:read("a")
    p:close()
    return out
  end
  local folder = sh("mktemp -d"):match("[^\n]+")
  local made = os.execute(string.format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
    .. "-keyout '%s/key.pem' -out '%s/cert.pem' -days 1 -subj '/CN=UVO demo' "
    .. "-addext subjectAltName=IP:127.0.0.1 2>/dev/null", folder, folder))
  assert(made, "openssl could not make the demo certificate")
  -- the shell io.popen starts is a child of this uvo-host; under Wine the
  -- script that runs uvo-host.exe names itself in UVO_HOST_PROGRAM
  local host = os.getenv("UVO_HOST_PROGRAM") or sh("readlink /proc/$PPID/exe"):match("[^\n]+")
  local args = {}
  for i = 1, #arg do args[#args + 1] = string.format("'%s'", arg[i]) end
  local ok = os.execute(string.format("UVO_DEMO_CERTIFICATES='%s' SSL_CERT_FILE='%s/cert.pem' '%s' '%s' %s",
    folder, folder, host, arg[0], table.concat(args, " ")))
  os.execute(string.format("rm -rf '%s'", folder))
  os.exit(ok and 0 or 1)
end

-- A listening stream on a free loopback port.
local listener = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
assert(listener > 0, "listen failed")
local _, _, _, port = UVO_StreamAddresses(listener)
port = port & 0xFFFF
say("listening on 127.0.0.1:%d (stream %d)", port, listener)

-- The server is a host process of its own: it waits for the connection
-- while the client process connects, then reports through a text queue.
local server = uvo.spawn(function()
  local state = UVO_StreamWaitState(listener, 8, 5)
  local _, peer, peerPort = UVO_StreamAddresses(listener)
  UVO_TextQueuePush(1, string.format("server: state %d, peer %d.%d.%d.%d:%d", state,
    (peer >> 24) & 255, (peer >> 16) & 255, (peer >> 8) & 255, peer & 255, peerPort & 0xFFFF))
  assert(UVO_StreamWaitState(listener, 14, 5) == 14, "server did not see the close")
  UVO_StreamRelease(listener, 0)
end)

local client = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
say("client: connected, state %d", UVO_StreamWaitState(client, 8, 5))
while UVO_TextQueueLength(1) == 0 do uvo.yield() end
print(UVO_TextQueuePop(1, 0))

-- An exchange of lines ended by CR LF: the client sends each line (held
-- and sent with the next one that does not hold), the server answers each
-- with the line in capitals, read one line per call.
local answered = uvo.spawn(function()
  while true do
    local n, line = UVO_StreamReceiveText(listener, "", 1000, 0, 2 + 4, "\r\n", 600)
    UVO_StreamReceiveText(listener, "", 2, 0, 0, "", 60)  -- the CR LF left in the stream
    if n <= 0 or line == "BYE" then break end
    UVO_StreamSendText(listener, line:upper() .. "\r\n", 0, 0)
  end
end)
for _, line in ipairs({ "hello, server", "how many lines?", "BYE" }) do
  UVO_StreamSendText(client, line .. "\r\n", 0, 0)
  if line ~= "BYE" then
    local _, answer = UVO_StreamReceiveText(client, "", 1000, 0, 2, "\r\n", 600)
    UVO_StreamReceiveText(client, "", 2, 0, 0, "", 60)
    say("client sent %-20s server answered %s", string.format("%q", line), string.format("%q", answer))
  end
end
uvo.join(answered)
UVO_StreamClose(client)
uvo.join(server)
say("client: after close, state %d", UVO_StreamStatus(client, 0))
UVO_StreamRelease(client, 0)

-- The same exchange over TLS: a listening stream with flag 0x800 presents
-- the demo's certificate (the default set with handle 0 before the listen),
-- the client connects with flag 0x800 and verifies it against SSL_CERT_FILE.
assert(UVO_TLSSetCertificate(0, certificates .. "/cert.pem", certificates .. "/key.pem", "", "") == 0,
  "the demo certificate could not be set")
local tlsListener = UVO_StreamListen(0, 0, 0, 0, 0x800, 0, LOOPBACK, 0)
assert(tlsListener > 0, "TLS listen failed")
_, _, _, port = UVO_StreamAddresses(tlsListener)
port = port & 0xFFFF
say("TLS: listening on 127.0.0.1:%d (stream %d)", port, tlsListener)

local function md5(bytes)
  local d = UVO_DigestOpen(5)
  UVO_DigestAddText(d, bytes, 1)
  return UVO_DigestClose(d, 1)
end

local tlsServer = uvo.spawn(function()
  assert(UVO_StreamWaitState(tlsListener, 8, 10) == 8, "the TLS server saw no handshake")
  local received = {}
  while true do
    local n, line = UVO_StreamReceiveText(tlsListener, "", 1000, 0, 2 + 4, "\r\n", 600)
    UVO_StreamReceiveText(tlsListener, "", 2, 0, 0, "", 60)
    if n <= 0 then break end
    received[#received + 1] = line
    if line == "BYE" then break end
    UVO_StreamSendText(tlsListener, line:reverse() .. "\r\n", 0, 0)
  end
  UVO_TextQueuePush(1, string.format("TLS server received %d lines, MD5 %s", #received,
    md5(table.concat(received, "\n"))))
  UVO_StreamWaitState(tlsListener, 14, 5)
  UVO_StreamRelease(tlsListener, 0)
end)

local tlsClient = UVO_StreamConnect("127.0.0.1", port, 0, 0x800, 0, 0, 0)
assert(tlsClient > 0 and UVO_StreamWaitState(tlsClient, 8, 10) == 8, "the TLS handshake failed")
local _, protocol, cipher, bits, subject = UVO_TLSInfo(tlsClient)
say("TLS: protocol %s, cipher %s (%d bits), server %s", protocol, cipher, bits, subject)
local answers = {}
for _, line in ipairs({ "a line under TLS", "verified against the demo's own certificate", "BYE" }) do
  UVO_StreamSendText(tlsClient, line .. "\r\n", 0, 0)
  if line ~= "BYE" then
    local _, answer = UVO_StreamReceiveText(tlsClient, "", 1000, 0, 2, "\r\n", 600)
    UVO_StreamReceiveText(tlsClient, "", 2, 0, 0, "", 60)
    answers[#answers + 1] = answer
    say("TLS client sent %-45s server answered %s", string.format("%q", line), string.format("%q", answer))
  end
end
say("TLS client received %d lines, MD5 %s", #answers, md5(table.concat(answers, "\n")))
while UVO_TextQueueLength(1) == 0 do uvo.yield() end
print(UVO_TextQueuePop(1, 0))
UVO_StreamClose(tlsClient)
uvo.join(tlsServer)
UVO_StreamRelease(tlsClient, 0)

-- Codecs, a digest and a date.
local text = "UVO speaks for 4D: é, ü, 漢字 & <tags>"
local encoded = UVO_EncodeBase64(text, 1)
say("Base64:        %s", encoded)
assert(UVO_DecodeBase64(encoded) == text, "Base64 round trip failed")
say("URL:           %s", UVO_EncodeURL(text, 0))
say("HTML entities: %s", UVO_EncodeHTMLEntities(text, 0))
local md5 = UVO_DigestOpen(5)
UVO_DigestAddText(md5, text, 1)
say("MD5:           %s", UVO_DigestClose(md5, 1))
say("Internet date: %s", UVO_FormatInternetDate(1700000000, 1, 0))

local live = uvo.live_objects()
say("host objects alive at the end: %d handles, %d texts, %d pictures", live.handles, live.texts, live.pictures)
