-- TLS receive beside a plain OpenSSL client on the same peer in the same
-- run: a Python `ssl` server sends MB megabytes (1024 by default) of
-- incompressible bytes per connection, then its close alert; UVO receives
-- them as a client over a verified TLS stream into UVO_StreamReceiveBLOB
-- (one call for the whole count) and into UVO_StreamReceiveFile, and
-- bench_plain_tls_receive (blocking SSL_read of 32768 bytes) receives the
-- same into memory and into a file. Best of ROUNDS passes each; the ratio
-- is the plain loop's time over UVO's (above 1 when UVO is faster).
--
--   build/normal/bin/uvo-host bench/tls_receive_bench.lua [MB] [ROUNDS]
local MB = tonumber(arg[1] or "1024")
local ROUNDS = tonumber(arg[2] or "3")
local TLS = 0x800
local total = MB * 1024 * 1024
local BIN = uvo.plugin:match("^(.*)/[^/]*$") or "."
local here = (arg[0]:match("^(.*)/") or ".") .. "/"

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local function now()
  return tonumber(sh("date +%s.%N"))
end

local work = os.tmpname()
os.remove(work)
assert(os.execute("mkdir -p " .. work))
local certs = work .. "/certs"
assert(os.execute(here .. "../tests/support/make_test_certificates.sh " .. certs .. " >/dev/null"), "certificates")
-- Both clients verify the sender against the test authority.
assert(UVO_TLSSetTrust(certs .. "/ca.pem", "") == 0, "trust")

-- The sender: one connection after another, each gets `total` bytes (a
-- random 1 MiB block repeated) and the close alert.
local SENDER = [[
import os, socket, ssl, sys
total, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
block = memoryview(os.urandom(1 << 20))
while True:
    connection, _ = listener.accept()
    try:
        tls = context.wrap_socket(connection, server_side=True)
        left = total
        while left > 0:
            n = min(left, len(block))
            tls.sendall(block[:n])
            left -= n
        tls.settimeout(10)
        try:
            tls.unwrap()
        except (OSError, ValueError):
            pass
    except OSError:
        pass
    finally:
        connection.close()
]]
local script = work .. "/sender.py"
local f = assert(io.open(script, "w"))
f:write(SENDER)
f:close()
local sender = assert(io.popen(string.format("python3 '%s' %d '%s/localhost.pem' '%s/localhost.key' 2>/dev/null & echo $!",
  script, total, certs, certs)))
local pid = sender:read("l")
local port = tonumber(sender:read("l"))

local function finish()
  os.execute("kill " .. pid .. " 2>/dev/null")
  sender:close()
  os.execute("rm -rf '" .. work .. "'")
end

local function connect()
  local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
  assert(UVO_StreamWaitState(s, 8, 30) == 8, "TLS connect")
  return s
end

-- Lua's garbage is collected first: the BLOB of the run before (1 GiB)
-- is freed only when the collector comes round, and until then this run's
-- BLOB lands on memory the system must first give and zero, which the
-- plain loop, a fresh process each time, never meets.
local function uvo_blob()
  collectgarbage("collect")
  local t0 = now()
  local s = connect()
  local n = UVO_StreamReceiveBLOB(s, nil, total, 0, 0, "", -1)
  local seconds = now() - t0
  UVO_StreamRelease(s, 0)
  assert(n == total, "BLOB received " .. n)
  return seconds
end

local function uvo_file()
  local path = work .. "/uvo.bin"
  local t0 = now()
  local s = connect()
  UVO_StreamReceiveFile(s, path, 0, 0, 0, total)
  local seconds = now() - t0
  local size = tonumber(sh("stat -c %s '" .. path .. "'"))
  os.remove(path)
  assert(size == total, "file received " .. tostring(size))
  return seconds
end

local function plain(target)
  local t0 = now()
  local out = sh(string.format("'%s/bench_plain_tls_receive' %d '%s/ca.pem' %s", BIN, port, certs, target))
  local seconds = now() - t0
  if target ~= "memory" then os.remove(target) end
  assert(tonumber(out:match("bytes (%d+)")) == total, "plain loop: " .. out)
  return seconds
end

local ok, failure = pcall(function()
  os.execute("sync")
  local best = { blob = math.huge, file = math.huge, memory = math.huge, disk = math.huge }
  for _ = 1, ROUNDS do
    best.blob = math.min(best.blob, uvo_blob())
    best.memory = math.min(best.memory, plain("memory"))
    best.file = math.min(best.file, uvo_file())
    best.disk = math.min(best.disk, plain(work .. "/plain.bin"))
  end
  print(string.format("%d MB over TLS from a Python ssl sender, best of %d; load average %s", MB, ROUNDS,
    sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)")))
  local rows = {
    { "UVO_StreamReceiveBLOB", best.blob, "SSL_read loop into memory", best.memory },
    { "UVO_StreamReceiveFile", best.file, "SSL_read loop into a file", best.disk },
  }
  for _, r in ipairs(rows) do
    print(string.format("%-24s %7.3f s (%6.0f MB/s)  %-26s %7.3f s (%6.0f MB/s)  ratio %.2f", r[1], r[2], MB / r[2],
      r[3], r[4], MB / r[4], r[4] / r[2]))
    print(string.format("RATIO\ttls receive: %s\t%d MB, one host process\t%s\t%.2f", r[1], MB, r[3], r[4] / r[2]))
  end
end)
finish()
if not ok then error(failure) end
