-- The send commands against raw Python peers on loopback.
-- What they hand to the socket, write by write: a host runs
-- tests/support/send_writes.lua under strace, which records every socket
-- write (sendto) it makes, while the peer keeps the bytes that arrive. Held
-- text goes out in one write when it is flushed, together with the text
-- that flushes it; a picture of 40000 bytes leaves as 7232 and then 32768
-- bytes; held bytes go out before a BLOB.
-- A peer that never reads: every send command (text, BLOB, picture, file)
-- waits while the socket stays full and gives up with -1 once the stream's
-- send time-out has passed without progress, leaving the stream connected.
local check = require "check"
local read_file = require("files").read

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local PEER = "python3 '" .. here .. "../support/stream_peer.py'"
local CHILD = here .. "../support/send_writes.lua"


-- The lengths asked and written of every sendto in an strace log.
local function socket_writes(log)
  local writes = {}
  -- (the flags are MSG_NOSIGNAL, or 0 in the portable POSIX build)
  for asked, written in log:gmatch("sendto%(%d+, [^\n]-, (%d+), [%w_|]+, NULL, 0%)%s*= (%-?%d+)") do
    writes[#writes + 1] = { tonumber(asked), tonumber(written) }
  end
  return writes
end

local tests = {}

function tests.held_text_leaves_in_one_write_and_a_picture_in_its_pieces()
  local peer = assert(io.popen(PEER .. " listen-recv received.bin"))
  local port = tonumber(peer:read("l"))
  check.truthy(port, "the peer tells its port")
  -- (LeakSanitizer cannot run under a tracer: the sanitizer build checks
  -- leaks in every other run, not in this one)
  local p = assert(io.popen(string.format("ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" " ..
    "strace -f -qq -s 0 -e trace=sendto -e signal=none -o writes.txt '%s' '%s' %d 2>&1", uvo_host, CHILD, port)))
  local out = p:read("a")
  check.truthy(p:close(), "the sending host, run by strace (scripts/setup.sh installs it), ends with success:\n" .. out)
  peer:close()
  check.eq(out, "1 2 0\n100 200 0\n4000 4096 0\n1 0\n0\n1 0\n0 0\ndone\n", "the commands' results")
  local writes = socket_writes(read_file("writes.txt") or "")
  -- every write took all it was given (the socket had room for each)
  check.same(writes, {
    { 3, 3 },           -- a, b held, c: one write
    { 300, 300 },       -- 100 + 100 held, the third reaches 256
    { 4097, 4097 },     -- held until more than 4096
    { 1, 1 },           -- q, flushed by the empty text
    { 7232, 7232 },     -- the picture: the remainder first
    { 32768, 32768 },   -- then one piece of 32768
    { 1, 1 },           -- h goes out before the BLOB
    { 4, 4 },           -- and the BLOB after it
  }, "socket writes, in order")
  local expected = "abc" .. string.rep("x", 300) .. string.rep("y", 4096) .. "z" .. "q" ..
    "GIF89a" .. string.rep("g", 40000 - 6) .. "h" .. "BLOB"
  check.truthy(read_file("received.bin") == expected, "the peer received every byte in order")
  os.remove("writes.txt")
  os.remove("received.bin")
end

local function now()
  local p = io.popen("date +%s.%N")
  local t = tonumber(p:read("a"))
  p:close()
  return t
end

function tests.every_send_command_waits_for_its_time_out_on_a_peer_that_never_reads()
  -- far more than the small socket buffers below and the peer's take
  local big = string.rep("x", 1000000)
  local f = assert(io.open("never_read.bin", "wb"))
  f:write(big)
  f:close()
  local sends = {
    BLOB = function(c) return UVO_StreamSendBLOB(c, big, 0, 0, 0, 0) end,
    text = function(c) return UVO_StreamSendText(c, big, 0, 0) end,
    picture = function(c) return UVO_StreamSendPicture(c, { { type = ".gif;image/gif", data = "GIF89a" .. big } }, 0, 0) end,
    file = function(c) return UVO_StreamSendFile(c, "never_read.bin", 0, 0, 0, 0) end,
  }
  check.no_leak("sends to peers that never read", function()
    -- one peer, stream and host process per command, all waiting at once;
    -- the peers keep their connections until the file "peers_may_go" exists
    os.remove("peers_may_go")
    local peers, streams, processes, outcomes = {}, {}, {}, {}
    for name in pairs(sends) do peers[name] = assert(io.popen(PEER .. " listen-noread-until peers_may_go")) end
    for name, send in pairs(sends) do
      local c = UVO_StreamConnect("127.0.0.1", tonumber(peers[name]:read("l")), 4096, 0, 0, 0, 0)
      check.eq(UVO_StreamWaitState(c, 8, 5), 8, name .. ": connected")
      check.eq(UVO_StreamSendTimeout(c, 1), 1, name .. ": 1 s send time-out")
      streams[name] = c
      processes[name] = uvo.spawn(function()
        local started = now()
        local result = send(c)
        outcomes[name] = { result = result, seconds = now() - started, state = UVO_StreamStatus(c, 0) }
      end)
    end
    for name in pairs(sends) do
      uvo.join(processes[name])
      local o = outcomes[name]
      check.eq(o.result, -1, name .. ": the send gave up")
      -- the contract's time-out, not a speed: the send may not give up
      -- before a second without progress has passed
      check.truthy(o.seconds >= 0.95, name .. ": gave up after the time-out, not at once (" .. o.seconds .. " s)")
      check.eq(o.state, 8, name .. ": the stream is still connected")
      check.eq(UVO_StreamRelease(streams[name], 0), 0, name .. ": released")
    end
    assert(io.open("peers_may_go", "w")):close()
    for _, peer in pairs(peers) do peer:close() end
    os.remove("peers_may_go")
  end)
  os.remove("never_read.bin")
end

check.run(tests, "stream send tests", nil, {
  held_text_leaves_in_one_write_and_a_picture_in_its_pieces =
    "strace counts a Linux process's send calls; under Wine they are Wine's own, not UVO's",
})
