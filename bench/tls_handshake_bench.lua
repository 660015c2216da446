-- TLS handshakes per second: a UVO server against `openssl s_server`, both
-- driven by the same client, `openssl s_time -new` (a full handshake per
-- connection, one connection at a time), for the same number of seconds in
-- the same run, in rounds that take turns.
--
-- Arrangement of the UVO server: the entry point, as a 4D method would run
-- it. P host processes each loop on: UVO_StreamListen with flag 0x800 on
-- the one port, UVO_StreamWaitState for 8, UVO_StreamRelease. While one
-- process is between release and its next listen, the others' listening
-- streams keep the port open.
--
--   build/normal/bin/uvo-host bench/tls_handshake_bench.lua [seconds [processes [rounds]]]
local seconds = tonumber(arg[1] or "3")
local processes = tonumber(arg[2] or "16")
local rounds = tonumber(arg[3] or "3")
local LOOPBACK = 0x7F000001
local TLS = 0x800

local here = (arg[0]:match("^(.*)/") or ".") .. "/"
local certs = os.tmpname()
os.remove(certs)
assert(os.execute(here .. "../tests/support/make_test_certificates.sh " .. certs .. " >/dev/null"), "certificates")
local pem, key = certs .. "/localhost.pem", certs .. "/localhost.key"

local function free_port()
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  local _, _, _, port = UVO_StreamAddresses(l)
  UVO_StreamRelease(l, 0)
  return port & 0xFFFF
end

-- Connections s_time completed, and the wall seconds they took. s_time's
-- own "real seconds" are whole seconds (a 3-s run prints 3 or 4), so the
-- shell around it reads the clock before and after.
local function s_time_result(output)
  local n = output:match("(%d+) connections in %d+ real seconds")
  local started, ended = output:match("WALL ([%d.]+) ([%d.]+)")
  assert(n and started, "s_time printed no figure:\n" .. output)
  return tonumber(n), tonumber(ended) - tonumber(started)
end

local function s_time(port)
  return io.popen("s=$(date +%s.%N); openssl s_time -connect 127.0.0.1:" .. port .. " -new -time " .. seconds
    .. " 2>&1; echo WALL $s $(date +%s.%N)")
end

-- The UVO server.
assert(UVO_TLSSetCertificate(0, pem, key, "", "") == 0, "default certificate")
local port = free_port()
local running, served, failed = true, 0, 0
local workers = {}
for i = 1, processes do
  workers[i] = uvo.spawn(function()
    while running do
      local l = UVO_StreamListen(0, 0, port, 0, TLS, 0, LOOPBACK, 0)
      if l > 0 then
        if UVO_StreamWaitState(l, 8, 1) >= 8 then served = served + 1 else failed = failed + 1 end
        UVO_StreamRelease(l, 0)
      else
        uvo.delay(1)
      end
    end
  end)
end
uvo.delay(6)  -- every worker listens

-- The peer: s_server answering the same client, running beside the UVO
-- server for the whole run.
local peer_port = free_port()
local server = io.popen("openssl s_server -quiet -accept " .. peer_port .. " -cert " .. pem .. " -key " .. key
  .. " >/dev/null 2>&1 & echo $!")
local server_pid = server:read("l")
server:close()
os.execute("sleep 0.5")

-- Rounds of one s_time run against each server in turn, so that a change
-- of the machine's pace during the run reaches both alike. While s_time
-- runs against s_server this process waits in a read, holding the turn:
-- the UVO server's processes do not run meanwhile.
local uvo_n, uvo_real, peer_n, peer_real = 0, 0, 0, 0
local rows = {}
for round = 1, rounds do
  local client = s_time(port)
  local deadline = os.time() + seconds + 2
  while os.time() < deadline do uvo.delay(6) end
  local n, real = s_time_result(client:read("a"))
  client:close()
  local peer = s_time(peer_port)
  local pn, preal = s_time_result(peer:read("a"))
  peer:close()
  uvo_n, uvo_real, peer_n, peer_real = uvo_n + n, uvo_real + real, peer_n + pn, peer_real + preal
  rows[#rows + 1] = string.format("round %d: UVO %8.1f/s   peer %8.1f/s   ratio %.2f", round, n / real, pn / preal,
    (n / real) / (pn / preal))
end
running = false
for _, w in ipairs(workers) do uvo.join(w) end
os.execute("kill " .. server_pid)
os.execute("rm -rf " .. certs)

local uvo_rate, peer_rate = uvo_n / uvo_real, peer_n / peer_real
print(string.format("arrangement: entry point, %d host processes, each UVO_StreamListen (0x800) +"
  .. " UVO_StreamWaitState + UVO_StreamRelease on one port", processes))
print(string.format("peer: openssl s_server, one process; client for both: openssl s_time -new, %d rounds of %d s each",
  rounds, seconds))
for _, line in ipairs(rows) do print(line) end
print(string.format("%-40s UVO %8.1f/s   peer %8.1f/s   ratio %.2f", "TLS handshakes per second",
  uvo_rate, peer_rate, uvo_rate / peer_rate))
print(string.format("UVO server: %d waits reached 8 or later, %d ended without a connection", served, failed))
