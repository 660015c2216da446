-- A short tour of UVO through the host stand-in: a TCP connection on
-- loopback served and used by two host processes that exchange lines,
-- codecs, a digest, an Internet date and a text queue between the processes.
local LOOPBACK = 0x7F000001

local function say(fmt, ...) print(string.format(fmt, ...)) end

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
