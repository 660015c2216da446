-- Run by tests/lua/send_writes_test.lua under strace, which records every
-- socket write this host makes: connects to PORT (a raw peer that keeps
-- what it receives) and sends, in this order,
--   1. "a" and "b" held (buffering 1), then "c" with buffering 0;
--   2. three texts of 100 bytes with buffering 256;
--   3. 4000 and 96 bytes with buffering 10 and -1, then "z" with 10;
--   4. "q" held, then an empty text with buffering 0;
--   5. a picture whose GIF representation has 40000 bytes;
--   6. "h" held, then the BLOB "BLOB".
-- It prints each command's result on a line of its own, then "done".
local port = tonumber(arg[1])
local c = UVO_StreamConnect("127.0.0.1", port, 32768, 0, 0, 0, 0)
assert(UVO_StreamWaitState(c, 8, 10) == 8, "connected")
local function say(...) print(table.concat({ ... }, " ")) end

say(UVO_StreamSendText(c, "a", 1, 0), UVO_StreamSendText(c, "b", 1, 0), UVO_StreamSendText(c, "c", 0, 0))
local hundred = string.rep("x", 100)
say(UVO_StreamSendText(c, hundred, 256, 0), UVO_StreamSendText(c, hundred, 256, 0), UVO_StreamSendText(c, hundred, 256, 0))
say(UVO_StreamSendText(c, string.rep("y", 4000), 10, 0), UVO_StreamSendText(c, string.rep("y", 96), -1, 0),
  UVO_StreamSendText(c, "z", 10, 0))
say(UVO_StreamSendText(c, "q", 1, 0), UVO_StreamSendText(c, "", 0, 0))
local gif = "GIF89a" .. string.rep("g", 40000 - 6)
say(UVO_StreamSendPicture(c, { { type = ".gif;image/gif", data = gif } }, 0, 0))
say(UVO_StreamSendText(c, "h", 1, 0), UVO_StreamSendBLOB(c, "BLOB", 0, 0, 0, 0))
say(UVO_StreamClose(c), UVO_StreamRelease(c, 0))
print("done")
