-- Sending and receiving on TCP streams through the commands, on loopback:
-- between streams of this host (one or two host processes) and with raw
-- Python peers that see and send the exact bytes. Buffering, byte ranges,
-- conversions, terminators, counts, time-outs, push-back, and the faults a
-- peer can cause (reset, early close, never reading).
local check = require "check"
local net = require "net"
local file_bytes = require "files"
local read_file, write_file = file_bytes.read, file_bytes.write
local LOOPBACK, free_port = net.LOOPBACK, net.free_port

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local PEER = "python3 '" .. here .. "../support/stream_peer.py'"

local function listen(port)
  local h = UVO_StreamListen(0, 0, port, 0, 0, 0, LOOPBACK, 0)
  check.truthy(h > 0, "listen on " .. port)
  return h
end

local function connect(port)
  local h = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.truthy(h > 0, "connect to " .. port)
  check.eq(UVO_StreamWaitState(h, 8, 5), 8, "connected")
  return h
end

local pair = net.pair

local function release(...)
  for _, h in ipairs({ ... }) do UVO_StreamRelease(h, 0) end
end

-- Everything a stream receives until count bytes are there (keeps the stream).
local function take(h, count)
  local n, blob = UVO_StreamReceiveBLOB(h, nil, count, 0, 2, "", 120)
  return blob or "", n
end


local function random_bytes(n, seed)
  math.randomseed(seed)
  local parts = {}
  for i = 1, n do parts[i] = string.char(math.random(0, 255)) end
  return table.concat(parts)
end

-- Open descriptors of this process (to see that nothing is left open).
-- Under Wine a Windows process's sockets are descriptors of the wineserver,
-- shared by every Wine process of the prefix (/proc/self is the
-- wineserver there), so the count says nothing and the check is left out
-- (the host object counts still run).
local function open_descriptors()
  if check.windows then return nil end
  return net.open_descriptors()
end

-- Starts a Python peer that listens; gives its port and the pipe to close.
local function python_listener(...)
  local p = assert(io.popen(PEER .. " " .. table.concat({ ... }, " ")))
  local port = tonumber(p:read("l"))
  check.truthy(port, "the peer tells its port")
  return port, p
end

local tests = {}

-- Sending ------------------------------------------------------------------

function tests.send_text_buffering_thresholds_and_coalescing()
  check.no_leak("buffering", function()
    local c, s = pair()
    check.eq(UVO_StreamSendText(c, "a", 1, 0), 1, "held 1")
    check.eq(UVO_StreamSendText(c, "b", 1, 0), 2, "held 2")
    check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0), 0, "nothing was sent")
    check.eq(UVO_StreamSendText(c, "c", 0, 0), 0, "sent")
    check.eq(select(2, UVO_StreamReceiveText(s, "", 3, 0, 0, "", 120)), "abc", "held bytes first, in one piece")
    -- 256 and up: held until at least that many bytes are held
    local hundred = string.rep("x", 100)
    check.eq(UVO_StreamSendText(c, hundred, 256, 0), 100, "100 held")
    check.eq(UVO_StreamSendText(c, hundred, 256, 0), 200, "200 held")
    check.eq(UVO_StreamSendText(c, hundred, 256, 0), 0, "300 >= 256 sent")
    check.eq(#take(s, 300), 300, "300 bytes arrive")
    -- 1..255 (and negative): held until more than 4096 bytes are held
    check.eq(UVO_StreamSendText(c, string.rep("y", 4000), 10, 0), 4000, "4000 held")
    check.eq(UVO_StreamSendText(c, string.rep("y", 96), -1, 0), 4096, "4096 still held")
    check.eq(UVO_StreamSendText(c, "z", 10, 0), 0, "4097 sent")
    check.eq(take(s, 4097), string.rep("y", 4096) .. "z", "all in order")
    -- an empty text sends what is held, and nothing else
    check.eq(UVO_StreamSendText(c, "q", 1, 0), 1, "held")
    check.eq(UVO_StreamSendText(c, "", 0, 0), 0, "empty text flushes")
    check.eq(UVO_StreamSendText(c, "", 0, 0), 0, "empty text with nothing held")
    check.eq(take(s, 1), "q", "flushed byte")
    release(c, s)
  end)
end

function tests.send_text_flags_and_held_bytes()
  local c, s = pair()
  check.eq(UVO_StreamSendText(c, "held", 1, 0), 4, "held")
  for _, flags in ipairs({ 0x80, 0x801, 0x802, 0x1000, 0x2800 }) do
    check.eq(UVO_StreamSendText(c, "x", 0, flags), -7, "unusable flags " .. flags)
  end
  check.eq(UVO_StreamSendText(c, "a\r\nb", 0, 0x804), 0, "CR to CR LF")
  check.eq(UVO_StreamSendText(c, "é", 0, 0x880), 0, "Base64")
  check.eq(UVO_StreamSendText(c, "é", 0, 0x2000), 0, "code 100")
  check.eq(UVO_StreamSendText(c, "x\0y", 0, 0), 0, "text with U+0000")
  check.eq(take(s, 4 + 5 + 3 + 1 + 1), "helda\r\n\nbw6k\xE9x", "held bytes untouched by -7, then each text")
  check.eq(UVO_StreamSendText(999, "x", 0, 0), -1, "invalid handle")
  release(c, s)
end

function tests.held_bytes_go_before_blob_picture_and_file_and_are_dropped_on_release()
  local c, s = pair()
  write_file("held.bin", "FILE")
  UVO_StreamSendText(c, "1", 1, 0)
  check.eq(UVO_StreamSendBLOB(c, "BLOB", 0, 0, 0, 0), 0, "BLOB")
  UVO_StreamSendText(c, "2", 1, 0)
  check.eq(UVO_StreamSendPicture(c, uvo.picture("GIF89a\1\0\2\0"), 0, 0), 0, "picture")
  UVO_StreamSendText(c, "3", 1, 0)
  check.eq(UVO_StreamSendFile(c, "held.bin", 0, 0, 0, 0), 0, "file")
  check.eq(take(s, 4 + 10 + 4 + 3), "1BLOB2GIF89a\1\0\2\0" .. "3FILE", "held bytes first every time")
  UVO_StreamSendText(c, "lost", 1, 0)
  release(c)
  check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", -1), 0, "the held bytes were dropped")
  release(s)
  os.remove("held.bin")
end

function tests.a_broken_pipe_releases_the_stream()
  check.no_leak("broken pipe", function()
    local c, s = pair()
    release(s)
    local result
    for _ = 1, 200 do
      result = UVO_StreamSendText(c, string.rep("x", 1000), 0, 0)
      if result ~= 0 then break end
      uvo.delay(1)
    end
    check.eq(result, -1, "a send fails")
    check.eq(UVO_StreamStatus(c, 0), -1, "the handle was released")
  end)
end

function tests.send_file_ranges_and_chunks()
  local data = random_bytes(300000, 3)
  write_file("range.bin", data)
  local c, s = pair()
  check.eq(UVO_StreamSendFile(c, "range.bin", 0, 0, 10, 5), 0, "first after last")
  check.eq(take(s, 1), data:sub(6, 6), "the byte at offset 5")
  check.eq(UVO_StreamSendFile(c, "range.bin", 0, 0, 299990, 0), 0, "last 0: to the end")
  check.eq(take(s, 10), data:sub(299991), "the last 10 bytes")
  for _, chunk in ipairs({ 0, 131072, 1000 }) do
    local got
    local receiver = uvo.spawn(function() got = take(s, 300000) end)
    check.eq(UVO_StreamSendFile(c, "range.bin", 0, chunk, 0, 0), 0, "chunk " .. chunk)
    uvo.join(receiver)
    check.truthy(got == data, "300000 bytes in chunks of " .. chunk)
  end
  check.eq(UVO_StreamSendFile(c, "missing.bin", 0, 0, 0, 0), 2, "missing file")
  check.eq(UVO_StreamSendFile(c, "", 0, 0, 0, 0), -1, "empty path")
  write_file("empty.bin", "")
  check.eq(UVO_StreamSendFile(c, "empty.bin", 0, 0, 0, 0), 0, "empty file")
  check.eq(UVO_StreamSendFile(999, "range.bin", 0, 0, 0, 0), -1, "invalid handle")
  check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0), 0, "nothing more was sent")
  release(c, s)
  os.remove("range.bin")
  os.remove("empty.bin")
end

-- Flag 0x10000 opens the file only as its path is written: a link in any
-- part, "." or "..", or a file that is no regular one sends nothing; the
-- file a path names directly goes out as without the flag (with the
-- encoding bits beside it), relative or absolute.
function tests.send_file_without_links_takes_only_the_path_as_written()
  os.execute("rm -rf nolinks && mkdir -p nolinks/sub && printf inside > nolinks/sub/file.txt && " ..
    "ln -s sub nolinks/link && ln -s file.txt nolinks/sub/filelink && ln -s /etc nolinks/etc && " ..
    "mkfifo nolinks/fifo")
  local cwd = io.popen("pwd"):read("l")
  local c, s = pair()
  local cases = {
    { "nolinks/sub/file.txt", 0 }, { cwd .. "/nolinks/sub/file.txt", 0 }, { "nolinks//sub/file.txt", 0 },
    { "nolinks/link/file.txt", -2 }, { "nolinks/sub/filelink", -2 }, { "nolinks/etc/passwd", -2 },
    { "nolinks/./sub/file.txt", -2 }, { "nolinks/sub/../sub/file.txt", -2 }, { "nolinks/fifo", -2 },
    { "nolinks/sub", -2 }, { "nolinks/sub/missing.txt", 2 }, { "nolinks/missing/file.txt", 2 },
  }
  for _, case in ipairs(cases) do
    local path, expected = case[1], case[2]
    check.eq(UVO_StreamSendFile(c, path, 0x10000, 0, 0, 0), expected, path)
    check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 30), expected == 0 and 6 or 0, path .. ": what arrived")
  end
  -- without the flag the links are followed, as always
  check.eq(UVO_StreamSendFile(c, "nolinks/link/file.txt", 0, 0, 0, 0), 0, "a link, without the flag")
  check.eq(take(s, 6), "inside", "its bytes")
  local encoded = select(2, UVO_EncodeBase64BLOB("nsi", 3))
  check.eq(UVO_StreamSendFile(c, "nolinks/sub/file.txt", 0x10000 + 0x8000 + 0x80, 0, 1, 3), 0, "with codec bits")
  check.eq(take(s, #encoded), encoded, "encoded as without the flag")
  release(c, s)
  os.execute("rm -rf nolinks")
end

function tests.send_utf8_file_with_base64_in_chunks_equals_the_whole()
  -- 3-byte characters with a chunk of 1000: chunks are cut before a character
  local text = string.rep("a€é", 700)
  write_file("utf8.txt", text)
  local c, s = pair()
  local expected = UVO_EncodeBase64(text, 0)
  local got
  local receiver = uvo.spawn(function() got = take(s, #expected) end)
  check.eq(UVO_StreamSendFile(c, "utf8.txt", 0x880, 1000, 0, 0), 0, "sent")
  uvo.join(receiver)
  check.eq(got, expected, "one Base64 text of the whole file")
  -- a range that ends inside the file stops exactly at its last offset
  local last = 2 * 1000 + 5
  expected = UVO_EncodeBase64(text:sub(1, last + 1), 0)
  receiver = uvo.spawn(function() got = take(s, #expected) end)
  check.eq(UVO_StreamSendFile(c, "utf8.txt", 0x880, 1000, 0, last), 0, "range sent")
  uvo.join(receiver)
  check.eq(got, expected, "the range, in Base64")
  check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0), 0, "nothing more")
  release(c, s)
  os.remove("utf8.txt")
end

function tests.send_blob_ranges_and_conversion_from_1005()
  local c, s = pair()
  check.eq(UVO_StreamSendBLOB(c, "0123456789", 0, 0, 3, 5), 0, "range")
  check.eq(take(s, 3), "345", "bytes 3 to 5")
  check.eq(UVO_StreamSendBLOB(c, nil, 0, 0, 0, 0), 0, "no BLOB")
  check.eq(UVO_StreamSendBLOB(c, "", 0, 0, 0, 0), 0, "empty BLOB")
  -- 0x8E is é in code 1005: 100000 bytes, every chunk from its offset
  local blob = string.rep("\x8Ea", 50000)
  local got
  local receiver = uvo.spawn(function() got = take(s, 150000) end)
  check.eq(UVO_StreamSendBLOB(c, blob, 0, 0x802, 0, 0), 0, "converted")
  uvo.join(receiver)
  check.truthy(got == string.rep("éa", 50000), "every byte converted to UTF-8")
  check.eq(UVO_StreamSendBLOB(999, "x", 0, 0, 0, 0), -1, "invalid handle")
  -- the peer closed its side: sends still succeed, state 14
  release(s)
  uvo.delay(5)
  local r = UVO_StreamSendBLOB(c, "x", 0, 0, 0, 0)
  check.truthy(r == 0 or r == -1 or r == -2, "after the peer's close: " .. r)
  release(c)
end

function tests.send_picture_representations_and_offsets()
  local c, s = pair()
  local gif = "GIF89a" .. random_bytes(40000 - 6, 5)
  local got
  local receiver = uvo.spawn(function() got = take(s, 40000) end)
  check.eq(UVO_StreamSendPicture(c, { { type = ".gif;image/gif", data = gif } }, 0, 0), 0, "whole GIF")
  uvo.join(receiver)
  check.truthy(got == gif, "the GIF's bytes")
  check.eq(UVO_StreamSendPicture(c, { { type = ".tif;image/tiff", data = "II*\0abcd" } }, 0, 0), -1, "TIFF only")
  check.eq(UVO_StreamSendPicture(c, nil, 0, 0), -1, "no picture")
  local png = { { type = ".tif;image/tiff", data = "II*\0" }, { type = ".png;image/png", data = "\x89PNG0123456789" } }
  check.eq(UVO_StreamSendPicture(c, png, 2, 5), 0, "range of the PNG representation")
  check.eq(take(s, 4), "NG01", "bytes 2 to 5")
  check.eq(UVO_StreamSendPicture(c, png, 5, 5), -1, "first not below last")
  check.eq(UVO_StreamSendPicture(c, png, 3, 14), -1, "last past the data")
  check.eq(UVO_StreamSendPicture(c, png, -1, 5), -1, "negative first")
  check.eq(UVO_StreamSendPicture(c, png, 20, 0), -1, "first past the data")
  check.eq(UVO_StreamSendPicture(999, png, 0, 0), -1, "invalid handle")
  check.eq(UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0), 0, "nothing else was sent")
  release(c, s)
end

-- Receiving ------------------------------------------------------------------

function tests.receive_text_terminator_count_and_leaving_the_terminator()
  local c, s = pair()
  UVO_StreamSendText(c, "line1\r\nline2\r\n", 0, 0)
  uvo.delay(2)
  local n, text = UVO_StreamReceiveText(s, "", 1000, 0, 0, "\r\n", 60)
  check.eq(n, 7, "first line with CR LF")
  check.eq(text, "line1\r\n", "first line")
  check.eq(UVO_StreamBytesAvailable(s), 7, "the second line waits")
  n, text = UVO_StreamReceiveText(s, "", 1000, 0, 0, "\r\n", 60)
  check.eq(text, "line2\r\n", "second line from the pending input")
  UVO_StreamSendText(c, "abcde\r\nfghij\r\n", 0, 0)
  uvo.delay(2)
  n, text = UVO_StreamReceiveText(s, "", 1000, 0, 2, "\r\n", 60)
  check.eq(n, 5, "mode 2: without CR LF")
  n, text = UVO_StreamReceiveText(s, "old", 1000, 0, 2, "\r\n", 60)
  check.eq(n, 0, "terminator at offset 0")
  check.eq(text, "", "empty text")
  check.eq(UVO_StreamBytesAvailable(s), 9, "everything still waits")
  -- count 0 returns what is there, cut at the terminator
  n, text = UVO_StreamReceiveText(s, "", 0, 0, 0, "\r\n", 60)
  check.eq(text, "\r\n", "the terminator alone")
  n, text = UVO_StreamReceiveText(s, "", 3, 0, 0, "", 60)
  check.eq(text, "fgh", "count 3")
  n, text = UVO_StreamReceiveText(s, "", 0, 0, 0, "", 60)
  check.eq(text, "ij\r\n", "the rest")
  release(c, s)
end

-- Line after line off one pending input longer than a chunk (taken in
-- pieces from a moving start, compacted on the way), with and without a
-- count, leaving the terminator or not: every line in order, nothing left.
function tests.receive_text_lines_off_a_long_pending_input()
  local c, s = pair()
  local lines = {}
  for i = 1, 6000 do lines[i] = "line " .. i end
  local all = table.concat(lines, "\r\n") .. "\r\n"
  check.eq(UVO_StreamPushBackText(s, all, 1, 0), #all, "pushed back")
  for i = 1, #lines do
    local count = i % 3 == 0 and 0 or 1000
    if i % 2 == 0 then
      local n, text = UVO_StreamReceiveText(s, "", count, 0, 2, "\r\n", 0)
      check.eq(text, lines[i], "line " .. i .. " without its terminator")
      check.eq(n, #lines[i], "count " .. i)
      check.eq(select(2, UVO_StreamReceiveText(s, "", 2, 0, 0, "", 0)), "\r\n", "its terminator")
    else
      check.eq(select(2, UVO_StreamReceiveText(s, "", count, 0, 4, "\r\n", 0)), lines[i] .. "\r\n", "line " .. i)
    end
  end
  check.eq(UVO_StreamBytesAvailable(s), 0, "all taken")
  release(c, s)
end

-- Lines that already wait in the pending input, taken where they lie:
-- they still go through the character set and the transforms of the
-- flags, and a terminator or a line too long to be made in place (a UTF-8
-- terminator of 30 three-byte characters, a line of 600 bytes) is found
-- and made as a short one is.
function tests.receive_text_waiting_lines_keep_charset_and_transforms()
  local long = string.rep("\u{E9}", 300)
  local dashes = string.rep("\u{2013}", 30)
  local cases = {
    { what = "Base64", flags = 0x1100, terminator = "\r\n", sent = "aGVsbG8=\r\nd29ybGQ=\r\n",
      lines = { { 10, "hello" }, { 10, "world" } } },
    { what = "long terminator", flags = 0x1000, terminator = dashes, sent = "ab" .. dashes .. long .. dashes,
      lines = { { 92, "ab" .. dashes }, { 690, long .. dashes } } },
    { what = "code 100", flags = 0x4000, terminator = "\u{E9}", sent = "x\u{E9}yz\u{E9}",
      lines = { { 2, "x\u{E9}" }, { 3, "yz\u{E9}" } } },
  }
  for _, case in ipairs(cases) do
    local c, s = pair()
    check.truthy(UVO_StreamPushBackText(s, case.sent, 1, case.flags) > 0, case.what .. ": pushed back")
    for i, line in ipairs(case.lines) do
      local n, text = UVO_StreamReceiveText(s, "", 1000, case.flags, 4, case.terminator, 0)
      check.eq(n, line[1], case.what .. ": bytes of line " .. i)
      check.eq(text, line[2], case.what .. ": line " .. i)
    end
    check.eq(UVO_StreamBytesAvailable(s), 0, case.what .. ": all taken")
    release(c, s)
  end
end

function tests.receive_text_terminator_split_across_two_passes()
  for _, mode in ipairs({ 0, 4 }) do
    local c, s = pair()
    local n, text
    local receiver = uvo.spawn(function() n, text = UVO_StreamReceiveText(s, "", 100, 0, mode, "\r\n", 300) end)
    UVO_StreamSendText(c, "abc\r", 0, 0)
    uvo.delay(3)
    UVO_StreamSendText(c, "\nrest", 0, 0)
    uvo.join(receiver)
    check.eq(text, "abc\r\n", "found across passes, mode " .. mode)
    check.eq(n, 5, "count")
    check.eq(select(2, UVO_StreamReceiveText(s, "", 4, 0, 0, "", 60)), "rest", "after the terminator")
    -- count 0 returns after the first pass, with the CR at the end
    receiver = uvo.spawn(function() n, text = UVO_StreamReceiveText(s, "", 0, 0, mode, "\r\n", 300) end)
    UVO_StreamSendText(c, "xy\r", 0, 0)
    uvo.join(receiver)
    check.eq(text, "xy\r", "count 0 ends after one pass")
    release(c, s)
  end
end

function tests.receive_text_time_outs_append_and_flags()
  local c, s = pair()
  local n, text = UVO_StreamReceiveText(s, "old", 0, 0, 0, "", 6)
  check.eq(n, 0, "time-out with nothing")
  check.eq(text, "", "and an empty text")
  UVO_StreamSendText(c, "abcdefgh", 0, 0)
  uvo.delay(2)
  n, text = UVO_StreamReceiveText(s, "wxyz", 10, 0, 1, "", 60)
  check.eq(n, 10, "append: 4 kept + 6 received")
  check.eq(text, "wxyzabcdef", "appended")
  n, text = UVO_StreamReceiveText(s, "kept", 0, 0, 1, "", 60)
  check.eq(text, "keptgh", "append with count 0: one pass")
  n, text = UVO_StreamReceiveText(s, "kept", 0, 0, 1, "", 60)
  check.eq(text, "kept", "nothing there: one pass, nothing added")
  check.eq(n, 4, "counts the kept bytes")
  UVO_StreamSendText(c, "w6lh", 0, 0)
  uvo.delay(2)
  n, text = UVO_StreamReceiveText(s, "", 4, 0x1100, 0, "", 60)
  check.eq(n, 4, "the Base64 bytes")
  check.eq(text, "éa", "decoded")
  n, text = UVO_StreamReceiveText(s, "old", 4, 0x1, 0, "", 60)
  check.eq(n, -7, "unusable flags")
  check.eq(text, "", "empty text")
  UVO_StreamSendText(c, "é", 0, 0x2000)
  uvo.delay(2)
  n, text = UVO_StreamReceiveText(s, "", 1, 0x4000, 0, "", 60)
  check.eq(text, "é", "code 100")
  check.eq(UVO_StreamReceiveText(999, "", 0, 0, 0, "", 0), -1, "invalid handle")
  release(c, s)
end

function tests.receive_text_closed_peer_ends_with_or_without_time_out()
  local c, s = pair()
  UVO_StreamSendText(c, string.rep("x", 30), 0, 0)
  release(c)
  local n, text = UVO_StreamReceiveText(s, "", 100, 0, 0, "", 30)
  check.eq(n, 30, "the 30 bytes after the time-out")
  check.eq(#text, 30, "as text")
  -- a negative time-out ends once the stream left 8 and nothing is pending
  n, text = UVO_StreamReceiveText(s, "", 100, 0, 0, "\r\n", -1)
  check.eq(n, 0, "ends on a closed peer")
  UVO_StreamPushBackText(s, "pending", 1, 0)
  n, text = UVO_StreamReceiveText(s, "", 100, 0, 0, "", -1)
  check.eq(text, "pending", "pending bytes are still delivered")
  release(s)
end

function tests.receive_blob_terminator_modes_and_negative_result()
  local c, s = pair()
  UVO_StreamSendText(c, "line\r\nnext", 0, 0)
  uvo.delay(2)
  local n, blob = UVO_StreamReceiveBLOB(s, nil, 0, 0, 2 + 8, "\r\n", 60)
  check.eq(blob, "line", "mode 8 drops CR LF")
  check.eq(n, 4, "bytes added")
  n, blob = UVO_StreamReceiveBLOB(s, nil, 4, 0, 2, "", 60)
  check.eq(blob, "next", "the CR LF is gone from the stream")
  UVO_StreamSendText(c, "a\r\nb", 0, 0)
  uvo.delay(2)
  n, blob = UVO_StreamReceiveBLOB(s, "x", 0, 0, 2, "\r\n", 60)
  check.eq(blob, "a\r\n", "without append the BLOB is emptied; ends with CR LF")
  -- append, old terminator among the kept bytes: cut shorter, negative result
  UVO_StreamSendText(c, "NEW", 0, 0)
  uvo.delay(2)
  n, blob = UVO_StreamReceiveBLOB(s, "old\r\nkept", 0, 0, 1 + 2, "\r\n", 60)
  check.eq(blob, "old\r\n", "cut after the old terminator")
  check.eq(n, -4, "negative")
  check.eq(select(2, UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 60)), "keptbNEW", "old and new bytes came back in order")
  -- append with count 10 and 10 bytes held: no maximum, one pass
  UVO_StreamSendText(c, "0123456789ABCDEF", 0, 0)
  uvo.delay(2)
  n, blob = UVO_StreamReceiveBLOB(s, "0123456789", 10, 0, 1 + 2, "", 60)
  check.eq(n, 16, "one pass adds what is there")
  -- mode 4 does not search the kept bytes
  UVO_StreamSendText(c, "zz\r\n", 0, 0)
  uvo.delay(2)
  n, blob = UVO_StreamReceiveBLOB(s, "a\r\nb", 0, 0, 1 + 2 + 4, "\r\n", 60)
  check.eq(blob, "a\r\nbzz\r\n", "only new bytes searched")
  check.eq(UVO_StreamReceiveBLOB(999, nil, 0, 0, 0, "", 0), -1, "invalid handle")
  -- time-out 0 ends after the first empty pass; the stream is released without mode 2
  n, blob = UVO_StreamReceiveBLOB(s, "x", 0, 0, 0, "", 0)
  check.eq(n, 0, "nothing")
  check.eq(UVO_StreamStatus(s, 0), -1, "released")
  release(c)
end

-- A BLOB receive that stops at a terminator puts back the rest as it came
-- on the wire (the undecoded bytes, an open Base64 group), so that the
-- receive up to the terminator and a receive of the rest give what one
-- receive of everything gives. Every transform, every terminator of one and
-- two characters (at its first place), with and without dropping it (mode
-- 8). `slack`: the bytes a wire unit may decode to after the terminator's
-- end (kept with it: the stream takes back only whole wire bytes; the
-- quoted-printable and entity decoders of texts hold more: up to a line's
-- end, or to the end of what came).
local split_rows = {
  { "Base64 (UTF-8)", 0x1900, "bGluZTEKbMOpbmUyCmFiCg==", 2, true },
  { "quoted-printable", 0x1C00, "caf=C3=A9 =\r\nsoft\r\nx=3D1\r\n", math.huge, true },
  { "binary Base64", 0x8100, "YWIA/2NkDQplZgBn", 2, false },
  { "binary quoted-printable", 0x8400, "a=00b=FFc=\r\nd\r\ne", 0, false },
  { "code 100 to UTF-8", 0x4800, "caf\xE9\nna\xEFve\r\n", 0, true },
  { "UTF-8 to 1005, CR LF to CR", 0x1009, "a\r\nb\r\r\nc\xC3\xA9\r\nz", 1, false },
  { "HTML entities (UTF-8)", 0x1820, "a&amp;b&lt;c\n&#233;d&eacute;e;", math.huge, true },
  { "Base64 encoding (UTF-8)", 0x1880, "hello world\n!", 3, true },
}

function tests.receive_blob_split_at_a_terminator_equals_one_receive()
  local c, s = pair()
  local function send(wire)
    check.eq(UVO_StreamSendBLOB(c, wire, 0, 0, 0, 0), 0, "sent")
  end
  local function receive(flags, mode, terminator, timeout)
    local n, blob = UVO_StreamReceiveBLOB(s, nil, 0, flags, mode, terminator, timeout)
    blob = blob or ""
    check.eq(n, #blob, "result counts the bytes")
    return blob
  end
  for _, row in ipairs(split_rows) do
    local name, flags, wire, slack, utf8out = table.unpack(row)
    send(wire)
    local whole = receive(flags, 2, "", 0)
    check.truthy(#whole > 0, name .. ": decodes")
    -- the characters of the result, as terminator texts
    local chars = {}
    if utf8out then
      for ch in whole:gmatch(utf8.charpattern) do chars[#chars + 1] = ch end
    else
      for ch in whole:gmatch(".") do chars[#chars + 1] = ch:byte() < 0x80 and ch or false end
    end
    for i = 1, #chars do
      for len = 1, 2 do
        local terminator = chars[i] and (len == 1 or chars[i + 1]) and chars[i] .. (len == 2 and chars[i + 1] or "")
        if terminator then
          local at, stop = whole:find(terminator, 1, true)
          for _, drop in ipairs({ false, true }) do
            local what = string.format("%s, terminator %q, mode %d", name, terminator, drop and 10 or 2)
            send(wire)
            local first = receive(flags, drop and 10 or 2, terminator, 20)
            local rest = receive(flags, 2, "", 0)
            if drop then
              check.eq(first .. rest, whole:sub(1, at - 1) .. whole:sub(stop + 1), what .. ": rest as in one receive")
              check.eq(first:sub(1, at - 1), whole:sub(1, at - 1), what .. ": up to the terminator")
            else
              check.eq(first .. rest, whole, what .. ": both receives give the whole")
              check.truthy(#first >= stop and #first - stop <= slack, what .. ": ends at the terminator's unit")
            end
          end
        end
      end
    end
  end
  release(c, s)
end

-- A terminator holding U+0000 is found like any other (a text argument may
-- hold U+0000), by both commands; 0 bytes before it do not stop the search.
function tests.terminator_with_a_zero_byte()
  local c, s = pair()
  check.eq(UVO_StreamSendBLOB(c, "rec1\0rec2\0", 0, 0, 0, 0), 0, "sent")
  uvo.delay(2)
  local n, blob = UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "\0", 60)
  check.eq(blob, "rec1\0", "first record")
  check.eq(n, 5, "its bytes")
  n, blob = UVO_StreamReceiveBLOB(s, nil, 100, 0, 2 + 8, "\0", 60)
  check.eq(blob, "rec2", "second record, terminator dropped")
  check.eq(UVO_StreamSendBLOB(c, "a\0b\0c|rest", 0, 0, 0, 0), 0, "sent")
  uvo.delay(2)
  local text
  n, blob = UVO_StreamReceiveBLOB(s, nil, 100, 0, 2, "c|", 60)
  check.eq(blob, "a\0b\0c|", "0 bytes before the terminator")
  check.eq(select(2, UVO_StreamReceiveBLOB(s, nil, 0, 0, 2, "", 0)), "rest", "nothing lost")
  for _, mode in ipairs({ 0, 4 }) do
    check.eq(UVO_StreamSendBLOB(c, "x\0y\0z", 0, 0, 0, 0), 0, "sent")
    uvo.delay(2)
    n, text = UVO_StreamReceiveText(s, "", 100, 0, mode, "\0", 60)
    check.eq(n, 2, "text command, mode " .. mode .. ": up to the first U+0000")
    check.eq(text, "x", "the text ends before U+0000")
    n, text = UVO_StreamReceiveText(s, "", 100, 0, mode, "z", 60)
    check.eq(n, 3, "mode " .. mode .. ": searched past the 0 byte")
  end
  release(c, s)
end

function tests.push_back_in_front_and_behind_and_order_after_a_terminator()
  local c, s = pair()
  check.eq(UVO_StreamPushBackText(s, "cd", 1, 0), 2, "cd")
  check.eq(UVO_StreamPushBackText(s, "ab", 1, 0), 4, "in front")
  check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), "abcd", "abcd")
  UVO_StreamPushBackText(s, "cd", 0, 0)
  UVO_StreamPushBackText(s, "ab", 0, 0)
  check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), "cdab", "behind")
  check.eq(UVO_StreamPushBackText(s, "", 1, 0), 0, "nothing pushed")
  check.eq(UVO_StreamPushBackText(s, "é", 1, 0x4000), 1, "code 100: one byte")
  check.eq(UVO_StreamPushBackText(s, "x", 1, 0x1), 1, "unusable flags push nothing")
  check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0x4000, 0, "", 0)), "é", "decoded again")
  check.eq(UVO_StreamPushBackText(999, "x", 1, 0), -1, "invalid handle")
  -- a receive that stops at a terminator while later bytes wait
  UVO_StreamPushBackText(s, "one\r\ntwo\r\nthree", 0, 0)
  check.eq(select(2, UVO_StreamReceiveText(s, "", 8, 0, 0, "\r\n", 0)), "one\r\n", "first line")
  check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), "two\r\nthree", "the rest in order")
  release(c, s)
end

function tests.receive_file_count_close_and_release()
  local c, s = pair()
  UVO_StreamSendText(c, string.rep("f", 150), 0, 0)
  check.eq(UVO_StreamReceiveFile(s, "count.bin", 0, 2, 0, 100), 0, "count reached")
  check.eq(read_file("count.bin"), string.rep("f", 100), "exactly 100 bytes")
  check.eq(UVO_StreamReceiveFile(s, "count.bin", 0, 2 + 1, 0, 50), 0, "appended")
  check.eq(#read_file("count.bin"), 150, "150 bytes")
  UVO_StreamSendText(c, "tail", 0, 0)
  release(c)
  check.eq(UVO_StreamReceiveFile(s, "close.bin", 0, 0, 0, 0), -1, "until the peer closed")
  check.eq(read_file("close.bin"), "tail", "what was sent")
  check.eq(UVO_StreamStatus(s, 0), -1, "released without mode 2")
  c, s = pair()
  check.eq(UVO_StreamReceiveFile(s, "", 0, 2, 0, 0), -1, "empty path")
  check.eq(UVO_StreamReceiveFile(s, "no/such/folder/x", 0, 2, 0, 0), 2, "open failure")
  check.eq(UVO_StreamReceiveFile(s, "timeout.bin", 0, 2, 1, 0), 0, "time-out")
  check.eq(UVO_StreamReceiveFile(999, "x.bin", 0, 0, 0, 0), -1, "invalid handle")
  check.eq(UVO_StreamReceiveFile(s, "", 0, 0, 0, 0), -1, "empty path releases too")
  check.eq(UVO_StreamStatus(s, 0), -1, "released")
  release(c)
  for _, f in ipairs({ "count.bin", "close.bin", "timeout.bin" }) do os.remove(f) end
end

function tests.receive_file_and_blob_never_split_a_utf8_character()
  local c, s = pair()
  -- 40000 bytes of 2-byte characters and one 1-byte lead: passes of 32768 cut before é
  local text = "a" .. string.rep("é", 20000)
  local receiver = uvo.spawn(function()
    check.eq(UVO_StreamReceiveFile(s, "utf8.bin", 0x1000 | 0x20, 2, 0, #text), 0, "file count reached")
  end)
  UVO_StreamSendText(c, text, 0, 0)
  uvo.join(receiver)
  check.truthy(read_file("utf8.bin") == text, "file identical (HTML decoding leaves it alone)")
  -- the count is one of the BLOB's bytes, here one per character
  local n, blob
  receiver = uvo.spawn(function() n, blob = UVO_StreamReceiveBLOB(s, nil, 20001, 0x1000 | 0x2000, 2, "", 600) end)
  UVO_StreamSendText(c, text, 0, 0)
  uvo.join(receiver)
  check.eq(n, 20001, "one byte per character in code 100")
  check.truthy(blob == "a" .. string.rep("\xE9", 20000), "converted whole")
  -- Base64 decoding of a stream received in passes equals the whole
  local plain = string.rep("The quick brown fox jumps over the lazy dog. ", 2000)
  local encoded = UVO_EncodeBase64(plain, 1)
  local decoded
  receiver = uvo.spawn(function() n, decoded = UVO_StreamReceiveBLOB(s, nil, 0, 0x100, 2, "", -1) end)
  UVO_StreamSendText(c, encoded, 0, 0)
  release(c)
  uvo.join(receiver)
  check.truthy(decoded == plain, "decoded in passes like the whole")
  release(s)
  os.remove("utf8.bin")
end

function tests.two_host_processes_exchange_lines()
  local c, s = pair()
  local lines = {}
  local server = uvo.spawn(function()
    while true do
      local n, line = UVO_StreamReceiveText(s, "", 1000, 0, 2, "\r\n", 600)
      UVO_StreamReceiveText(s, "", 2, 0, 0, "", 60)
      if line == "QUIT" then break end
      lines[#lines + 1] = line
      UVO_StreamSendText(s, "echo " .. line .. "\r\n", 0, 0)
    end
  end)
  for i = 1, 50 do
    UVO_StreamSendText(c, "line " .. i .. "\r\n", 1, 0)
    UVO_StreamSendText(c, "", 0, 0)
    local _, echo = UVO_StreamReceiveText(c, "", 1000, 0, 0, "\r\n", 600)
    check.eq(echo, "echo line " .. i .. "\r\n", "echo " .. i)
  end
  UVO_StreamSendText(c, "QUIT\r\n", 0, 0)
  uvo.join(server)
  check.eq(#lines, 50, "50 lines")
  release(c, s)
end

-- Peers the project did not write ----------------------------------------------

function tests.file_arrives_byte_identical_at_a_python_peer()
  local data = random_bytes(300000, 21)
  write_file("py_send.bin", data)
  local port, p = python_listener("listen-recv", "py_recv.bin")
  local c = connect(port)
  check.eq(UVO_StreamSendFile(c, "py_send.bin", 0, 0, 0, 0), 0, "sent")
  check.eq(UVO_StreamClose(c), 0, "closed")
  p:close()
  check.truthy(read_file("py_recv.bin") == data, "identical at the peer")
  release(c)
  os.remove("py_send.bin")
  os.remove("py_recv.bin")
end

function tests.bytes_from_a_python_client_arrive_identical_in_a_file()
  local data = random_bytes(200000, 22)
  write_file("py_out.bin", data)
  local port = free_port()
  local l = listen(port)
  local p = assert(io.popen(PEER .. " connect-send " .. port .. " py_out.bin"))
  check.eq(UVO_StreamWaitState(l, 8, 10), 8, "accepted")
  check.eq(UVO_StreamReceiveFile(l, "py_in.bin", 0, 0, 0, 0), -1, "until the client closed")
  p:close()
  check.truthy(read_file("py_in.bin") == data, "identical in the file")
  check.eq(UVO_StreamStatus(l, 0), -1, "released")
  os.remove("py_out.bin")
  os.remove("py_in.bin")
end

-- Faults ---------------------------------------------------------------------------

function tests.peer_reset_during_a_file_send()
  local descriptors = open_descriptors()
  check.no_leak("reset during send", function()
    write_file("big.bin", random_bytes(2000000, 23))
    local port, p = python_listener("listen-reset-after", "100000")
    local c = connect(port)
    local r = UVO_StreamSendFile(c, "big.bin", 0, 0, 0, 0)
    p:close()
    check.truthy(r == -1 or r == 20 or r == 0 or r == 14, "send file after a reset: " .. r)
    release(c)
    os.remove("big.bin")
  end)
  if not check.windows then
    local left, which = open_descriptors()
    check.eq(left, descriptors, "no descriptor left open:\n" .. which)
  end
end

function tests.peer_reset_during_a_blob_receive()
  check.no_leak("reset during receive", function()
    local port = free_port()
    local l = listen(port)
    local p = assert(io.popen(PEER .. " connect-send-reset " .. port .. " 5000"))
    check.eq(UVO_StreamWaitState(l, 8, 10), 8, "accepted")
    local n = UVO_StreamReceiveBLOB(l, nil, 100000, 0, 0, "", -1)
    p:close()
    check.truthy(n >= 0 and n <= 5000, "the bytes before the reset: " .. n)
    check.eq(UVO_StreamStatus(l, 0), -1, "released")
  end)
end

function tests.peer_closes_before_the_count()
  local c, s = pair()
  UVO_StreamSendText(c, "short", 0, 0)
  release(c)
  local n, blob = UVO_StreamReceiveBLOB(s, nil, 100, 0, 2, "", -1)
  check.eq(blob, "short", "what came")
  check.eq(n, 5, "counted")
  check.eq(UVO_StreamReceiveFile(s, "early.bin", 0, 0, 0, 100), -1, "file: the stream left 8")
  os.remove("early.bin")
end

-- The host refuses to empty, grow or lock the BLOB: -1, the BLOB as it was
-- (or emptied), and every byte still in the stream, in order, for the next
-- receive.
function tests.receive_blob_reports_a_refused_blob_and_loses_no_bytes()
  check.no_leak("refused BLOBs", function()
  local c, s = pair()
  local cases = {
    { mode = 2, op = "SetHandleSize", nth = 1, times = 1, blob = "seed", what = "emptying refused" },
    { mode = 2, op = "SetHandleSize", nth = 2, times = 1, blob = "", what = "growing refused" },
    { mode = 2, op = "LockHandle", nth = 2, times = 1, blob = "", what = "lock refused" },
    { mode = 1 + 2, op = "SetHandleSize", nth = 1, times = 1, blob = "seed", what = "append: growing refused" },
  }
  for _, case in ipairs(cases) do
    UVO_StreamPushBackText(s, "hello\r\nworld", 1, 0)
    uvo.fail(case.op, case.nth, case.times)
    local n, blob = UVO_StreamReceiveBLOB(s, "seed", 0, 0, case.mode, "\r\n", 0)
    check.eq(uvo.fired(case.op), case.times, case.what .. ": the refusal happened")
    uvo.clear_failures()
    check.eq(n, -1, case.what .. ": reported")
    check.eq(blob, case.blob, case.what .. ": the BLOB")
    check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), "hello\r\nworld", case.what .. ": nothing lost")
  end
  -- a BLOB that grows by doubling: a refused doubling falls back to the size
  -- needed, refused too the command ends
  local long = string.rep("s", 100)
  for times, expected in ipairs({ { 12, long .. "hello\r\nworld" }, { -1, long } }) do
    UVO_StreamPushBackText(s, "hello\r\nworld", 1, 0)
    uvo.fail("SetHandleSize", 1, times)
    local n, blob = UVO_StreamReceiveBLOB(s, long, 0, 0, 1 + 2, "", 0)
    check.eq(uvo.fired("SetHandleSize"), times, times .. " refusals")
    uvo.clear_failures()
    check.eq(n, expected[1], times .. " refusals: result")
    check.eq(blob, expected[2], times .. " refusals: the BLOB")
  end
  check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), "hello\r\nworld", "the refused pass stayed")
  -- without mode bit 2 the stream is released all the same
  UVO_StreamPushBackText(s, "x", 1, 0)
  uvo.fail("SetHandleSize", 2)
  check.eq(UVO_StreamReceiveBLOB(s, nil, 0, 0, 0, "", 0), -1, "refused")
  check.eq(uvo.fired("SetHandleSize"), 1, "fired")
  uvo.clear_failures()
  check.eq(UVO_StreamStatus(s, 0), -1, "released")
  release(c)
  end)
end

-- A file that takes no byte (/dev/full: no space left): the C library's
-- error number, and the bytes of the pass stay in the stream (as converted
-- for the file, the conversion's held end behind them).
function tests.receive_file_write_failure_keeps_the_bytes_in_the_stream()
  local c, s = pair()
  local cases = {
    { flags = 0, back = "payload" },
    { flags = 0x1000 | 0x800 | 0x80, back = "cGF5bG9hZA" },  -- Base64 of payload, no padding
  }
  for _, case in ipairs(cases) do
    UVO_StreamPushBackText(s, "payload", 1, 0)
    check.eq(UVO_StreamReceiveFile(s, "/dev/full", case.flags, 2, 0, 7), 28, "ENOSPC")
    check.eq(select(2, UVO_StreamReceiveText(s, "", 0, 0, 0, "", 0)), case.back, "the bytes stay")
  end
  UVO_StreamSendText(c, "wire", 0, 0)
  check.eq(UVO_StreamReceiveFile(s, "/dev/full", 0, 0, 5, 4), 28, "from the wire")
  check.eq(UVO_StreamStatus(s, 0), -1, "released without mode 2")
  release(c)
end

function tests.a_peer_that_never_reads_ends_the_send_by_its_time_out()
  local port, p = python_listener("listen-noread", "2")
  local c = connect(port)
  check.eq(UVO_StreamSendTimeout(c, 1), 1, "1 s send time-out")
  local r = UVO_StreamSendBLOB(c, string.rep("x", 20000000), 0, 0, 0, 0)
  check.eq(r, -1, "the send gave up")
  release(c)
  p:close()
end

check.run(tests, "stream transfer tests")
