-- Connects to dual.test (a name the calling test's hosts file gives both
-- families) on the port given, and prints the state reached, the peer
-- address as text and the answer to one line:
--   uvo-host happy_eyeballs_client.lua PORT
local port = assert(tonumber(arg[1]), "a port")
local h = UVO_StreamConnect("dual.test", port, 0, 0, 0, 0, 0)
local state = h > 0 and UVO_StreamWaitState(h, 8, 20) or -1
local _, peer = UVO_StreamTextAddresses(h, "", 0, "", 0)
local answer = ""
if state == 8 then
  UVO_StreamSendText(h, "hello\n", 0, 0)
  answer = select(2, UVO_StreamReceiveText(h, "", 1000, 0, 0, "\n", 600)):gsub("\n$", "")
  UVO_StreamClose(h)
end
UVO_StreamRelease(h, 0)
print(string.format("%d %s %s", state, peer, answer))
