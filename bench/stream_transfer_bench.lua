-- Stream transfer beside peers on the same bytes in the same run, printed
-- as ratios (run: build/normal/bin/uvo-host bench/stream_transfer_bench.lua
-- [MB]):
--   * bytes from a Python sender at full speed into UVO_StreamReceiveBLOB
--     and UVO_StreamReceiveFile (one host process), against the same sender
--     into a plain C++ receive loop (bench_plain_receive: blocking recv of
--     32768 bytes, the same socket buffer as UVO's stream, into memory and
--     into a file) and into socat;
--   * a file through UVO_StreamSendFile into socat, against socat reading
--     the file itself;
--   * short CR LF lines read with UVO_StreamReceiveText one per call,
--     against Python's socket.makefile('rb').readline(), and beside it how
--     many calls a second the host itself allows (an invalid handle);
--   * a sender slightly slower than the receiver: UVO_StreamReceiveBLOB
--     (adaptive pause) against the same passes with a fixed 6-tick pause
--     after every empty one;
--   * collecting 16 and 64 MB with the terminator at the very end, with and
--     without mode bit 4 (linear: four times the bytes, four times the time),
--     and beside them the same count without a terminator: what collecting
--     and making the text cost without any search. `... [MB] linear` runs
--     this part alone.
local MB = tonumber(arg[1] or "256")
local LINEAR_ONLY = arg[2] == "linear"
local LOOPBACK = 0x7F000001
local BIN = uvo.plugin:match("^(.*)/[^/]*$") or "."
local STREAM_BUFFER = 32768  -- the largest socket buffers a stream takes

local function now()
  local p = io.popen("date +%s.%N")
  local t = tonumber(p:read("a"))
  p:close()
  return t
end

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function listen()
  local s = UVO_StreamListen(0, 0, 0, STREAM_BUFFER, 0, 0, LOOPBACK, 0)
  local _, _, _, port = UVO_StreamAddresses(s)
  return s, port & 0xFFFF
end

-- A Python sender: connects to port and sends `total` bytes of `unit`
-- (repeated), sleeping `pause` seconds after every 64 KB when pause > 0.
local function python_sender(port, total, unit, pause)
  local code = string.format([[
import socket, time
s = socket.create_connection(('127.0.0.1', %d))
unit = %s
block = (unit * (65536 // len(unit) + 1))[:65536]
left = %d
while left > 0:
    n = min(left, len(block))
    s.sendall(block[:n])
    left -= n
    if %f > 0: time.sleep(%f)
s.close()
]], port, unit, total, pause, pause)
  local f = assert(io.open("sender.py", "w"))
  f:write(code)
  f:close()
  return assert(io.popen("python3 sender.py"))
end

local function accept(s)
  assert(UVO_StreamWaitState(s, 8, 30) == 8, "no connection")
end

local function report(what, uvo_seconds, peer_seconds, peer)
  print(string.format("%-58s UVO %7.3f s  %-8s %7.3f s  ratio (peer/UVO) %.2f", what, uvo_seconds, peer,
    peer_seconds, peer_seconds / uvo_seconds))
end

local total = MB * 1024 * 1024

-- 1. Python sender into the BLOB and file commands, into the plain C++
-- loop and into socat.
local function plain_receive(target)
  local receiver = assert(io.popen(string.format("'%s/bench_plain_receive' %s %d", BIN, target, STREAM_BUFFER)))
  local port = tonumber(receiver:read("l"):match("^port (%d+)$"))
  local t0 = now()
  local sender = python_sender(port, total, "b'x'", 0)
  local got = tonumber(receiver:read("l"):match("^bytes (%d+)$"))
  local seconds = now() - t0
  sender:close()
  receiver:close()
  assert(got == total, "plain loop received " .. got)
  return seconds
end

if not LINEAR_ONLY then
  print(string.format("%d MB from a Python sender (sendall of 64 KB blocks) on loopback; UVO in one host process", MB))
  local s, port = listen()
  local t0 = now()
  local sender = python_sender(port, total, "b'x'", 0)
  accept(s)
  local n = UVO_StreamReceiveBLOB(s, nil, total, 0, 0, "", -1)
  local uvo_blob = now() - t0
  sender:close()
  assert(n == total, "BLOB received " .. n)

  s, port = listen()
  t0 = now()
  sender = python_sender(port, total, "b'x'", 0)
  accept(s)
  UVO_StreamReceiveFile(s, "received.bin", 0, 0, 0, total)
  local uvo_file = now() - t0
  sender:close()

  local plain_memory = plain_receive("memory")
  local plain_file = plain_receive("plain.bin")
  os.remove("plain.bin")

  local port2 = tonumber(sh("python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])\""))
  t0 = now()
  local receiver = assert(io.popen(string.format("socat -u TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr - > /dev/null", port2)))
  uvo.delay(30)
  local started = now()
  sender = python_sender(port2, total, "b'x'", 0)
  sender:close()
  receiver:close()
  local socat = now() - started
  report(string.format("%d MB Python -> UVO_StreamReceiveBLOB", MB), uvo_blob, plain_memory, "C++ loop")
  report(string.format("%d MB Python -> UVO_StreamReceiveFile", MB), uvo_file, plain_file, "C++ loop")
  report(string.format("%d MB Python -> UVO_StreamReceiveBLOB", MB), uvo_blob, socat, "socat")
  report(string.format("%d MB Python -> UVO_StreamReceiveFile", MB), uvo_file, socat, "socat")

  -- 2. The same file out through UVO_StreamSendFile, and socat reading it.
  -- The stream takes the largest socket buffers a stream has (32768
  -- bytes); socat keeps the system's. The two take turns, three rounds,
  -- each side's best counts: a machine shared with other work slows single
  -- runs unevenly. The file is on disk (synced) before either reads it.
  os.execute("sync")
  local function free_port()
    return tonumber(sh("python3 -c \"import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])\""))
  end
  local function socat_receiver()
    local port = free_port()
    local r = assert(io.popen(string.format("socat -u TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr - > /dev/null", port)))
    uvo.delay(30)
    return port, r
  end
  local uvo_send, socat_send = math.huge, math.huge
  for _ = 1, 3 do
    local port3
    port3, receiver = socat_receiver()
    local c = UVO_StreamConnect("127.0.0.1", port3, 32768, 0, 0, 0, 0)
    assert(UVO_StreamWaitState(c, 8, 10) == 8)
    t0 = now()
    assert(UVO_StreamSendFile(c, "received.bin", 0, 0, 0, 0) == 0)
    UVO_StreamClose(c)
    receiver:close()
    uvo_send = math.min(uvo_send, now() - t0)
    UVO_StreamRelease(c, 0)
    local port4
    port4, receiver = socat_receiver()
    t0 = now()
    os.execute(string.format("socat -u FILE:received.bin TCP:127.0.0.1:%d", port4))
    receiver:close()
    socat_send = math.min(socat_send, now() - t0)
  end
  report(string.format("%d MB file UVO_StreamSendFile -> socat (best of 3)", MB), uvo_send, socat_send, "socat")
  print("  load average: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)"))
  os.remove("received.bin")
end

-- 3. 10 MB of short lines, one per call, against Python's readline.
if not LINEAR_ONLY then
  local lines = 10 * 1024 * 1024 // 16
  local s, port = listen()
  local sender = python_sender(port, lines * 16, "b'line 123456789\\r\\n'", 0)
  accept(s)
  local t0 = now()
  local count = 0
  while true do
    local n = UVO_StreamReceiveText(s, "", 1000, 0, 4, "\r\n", -1)
    if n <= 0 then break end
    count = count + 1
  end
  local uvo_lines = now() - t0
  sender:close()
  UVO_StreamRelease(s, 0)
  assert(count == lines, "lines read " .. count)
  local python = tonumber(sh(string.format([[python3 -c "
import socket, threading, time
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
port = l.getsockname()[1]
def send():
    c = socket.create_connection(('127.0.0.1', port))
    c.sendall(b'line 123456789\r\n' * %d); c.close()
threading.Thread(target=send).start()
a, _ = l.accept(); f = a.makefile('rb')
t = time.time(); n = 0
while f.readline(): n += 1
print(time.time() - t)
"]], lines)))
  print(string.format("%-58s UVO %9.0f lines/s  Python %9.0f lines/s  ratio (UVO/Python) %.2f",
    "10 MB of CR LF lines, one UVO_StreamReceiveText per line", lines / uvo_lines, lines / python,
    python / uvo_lines))
  -- What one such call costs the host (stand-in and Lua) alone: the same
  -- call on an invalid handle, which the plug-in answers at once.
  t0 = now()
  for _ = 1, lines do UVO_StreamReceiveText(0, "", 1000, 0, 4, "\r\n", -1) end
  local floor = now() - t0
  print(string.format("%-58s %9.0f calls/s (UVO reaches %.0f%% of it)",
    "  the host's own cost: the same call on an invalid handle", lines / floor, 100 * floor / uvo_lines))
end

-- 4. A sender a little slower than UVO: adaptive pause against a fixed one.
if not LINEAR_ONLY then
  local slow = 16 * 1024 * 1024
  local s, port = listen()
  local sender = python_sender(port, slow, "b'x'", 0.001)
  accept(s)
  local t0 = now()
  local n = UVO_StreamReceiveBLOB(s, nil, slow, 0, 0, "", -1)
  local adaptive = now() - t0
  sender:close()
  s, port = listen()
  sender = python_sender(port, slow, "b'x'", 0.001)
  accept(s)
  t0 = now()
  local got = 0
  while got < slow do
    -- one pass per call (time-out 0 ends after a pass that brings nothing),
    -- then the fixed pause of 6 ticks when it brought nothing
    local m = UVO_StreamReceiveBLOB(s, nil, slow - got, 0, 2, "", 0)
    if m <= 0 then uvo.delay(6) else got = got + m end
  end
  local fixed = now() - t0
  sender:close()
  UVO_StreamRelease(s, 0)
  report("16 MB from a sender pausing 1 ms per 64 KB (adaptive)", adaptive, fixed, "fixed")
  assert(n == slow)
end

-- 5. Linear collection: 16 and 64 MB with the terminator at the very end.
-- The first collection of a process pays for memory the system has not
-- given it yet (page faults on every new page, and on each copy as the
-- buffer grows); later ones reuse what the allocator kept. Measured once
-- first, apart ("warm-up"), so that every row compares its two sizes on the
-- same footing instead of charging that cost to whichever comes first.
-- Each collection starts with Lua's garbage collected: the texts of the
-- rows before (64 MB each, and their UTF-16 forms in the host) are freed
-- only when the collector comes round, and until then every new one lands
-- on memory the system must first give and zero (a 64 MB row spent most
-- of its time in the kernel's page zeroing, which no 16 MB row met).
-- Beside each wall time, the CPU time this process spent on it (os.clock):
-- on a shared machine the wall time also holds the waits for a core, for
-- this process and for the sender, which the CPU time leaves out.
-- Each size is collected three times (once for the warm-up) and the best
-- time kept: a 16 MB row lasts some 40 ms, which one late turn of the
-- sender's core moves by half. Before them, each mode collects 64 MB once
-- untimed, so that the memory its largest size needs is there for both
-- (the warm-up row shows what that first time costs).
for _, mode in ipairs({ "warm-up", 0, 4, "none" }) do
  local times, cpu = {}, {}
  for round, size in ipairs(mode == "warm-up" and { 64, 16 } or { 64, 16, 64 }) do
    local bytes = size * 1024 * 1024
    local untimed = mode ~= "warm-up" and round == 1
    times[size], cpu[size] = math.huge, math.huge
    for _ = 1, (mode == "warm-up" or untimed) and 1 or 3 do
      local s, port = listen()
      local sender = python_sender(port, bytes, "b'abcdefgh'", 0)
      accept(s)
      collectgarbage("collect")
      local t0, c0 = now(), os.clock()
      -- the sender's bytes never hold the terminator; it comes last
      local n = mode == "none" and UVO_StreamReceiveText(s, "", bytes, 0, 0, "", -1)
        or UVO_StreamReceiveText(s, "", bytes + 2, 0, mode == "warm-up" and 4 or mode, "\r\n", -1)
      cpu[size] = math.min(cpu[size], os.clock() - c0)
      times[size] = math.min(times[size], now() - t0)
      sender:close()
      UVO_StreamRelease(s, 0)
      assert(n == bytes, "collected " .. n)
    end
  end
  print(string.format("%-58s 16 MB %6.3f s  64 MB %6.3f s  ratio %.2f (4.00 = linear)  CPU %.3f / %.3f s ratio %.2f",
    mode == "none" and "collect until count, no terminator"
      or mode == "warm-up" and "warm-up: first collection (64 MB first, fresh memory)"
      or "collect until count, terminator search, mode " .. mode,
    times[16], times[64], times[64] / times[16], cpu[16], cpu[64], cpu[64] / cpu[16]))
end
print("  load average: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)"))
os.remove("sender.py")
