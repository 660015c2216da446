-- Waiting commands beside peers on the same work in the same run, printed
-- as ratios (run: build/normal/bin/uvo-host bench/waits_bench.lua [MB]):
--   * request/response between two host processes over datagrams
--     (UVO_DatagramSendText / UVO_DatagramReceiveText) against the same
--     over a TCP stream (UVO_StreamSendText / UVO_StreamReceiveText);
--   * a download of MB megabytes (200 by default) at buffer size 0 from a
--     Python HTTP server into UVO_StreamReceiveFile, against curl fetching
--     the same file into a file, plain and over TLS.
local MB = tonumber(arg[1] or "200")
local LOOPBACK = 0x7F000001
local ROUNDS = 2000
local here = (arg[0]:match("^(.*)/") or ".") .. "/"
local certs = os.getenv("UVO_TEST_CERTIFICATES")
if not certs then
  certs = os.tmpname()
  os.remove(certs)
  assert(os.execute(here .. "../tests/support/make_test_certificates.sh " .. certs .. " >/dev/null"), "certificates")
end
-- UVO and curl both verify the server against the test authority.
assert(UVO_TLSSetTrust(certs .. "/ca.pem", "") == 0, "trust")

local function now()
  local p = io.popen("date +%s.%N")
  local t = tonumber(p:read("a"))
  p:close()
  return t
end

local function port_of(h)
  local _, _, _, port = UVO_StreamAddresses(h)
  return port & 0xFFFF
end

-- Round trips a second between two host processes: `ask` sends and waits
-- for the answer, `answer` waits and sends back.
local function round_trips(ask, answer)
  local done = false
  local p = uvo.spawn(function()
    for _ = 1, ROUNDS do if not answer() then break end end
    done = true
  end)
  local t0 = now()
  for i = 1, ROUNDS do assert(ask(i), "round trip " .. i) end
  local elapsed = now() - t0
  uvo.join(p)
  assert(done)
  return ROUNDS / elapsed
end

local function datagram_rate()
  local a, b = UVO_DatagramOpen(0), UVO_DatagramOpen(0)
  local pb = port_of(b)
  local rate = round_trips(function(i)
    UVO_DatagramSendText(a, "q" .. i, LOOPBACK, pb)
    local r, text = UVO_DatagramReceiveText(a, "", 0, 0, 0, 5)
    return r == 0 and text == "a" .. i
  end, function()
    local r, text, _, port = UVO_DatagramReceiveText(b, "", 0, 0, 0, 5)
    if r ~= 0 then return false end
    UVO_DatagramSendText(b, "a" .. text:sub(2), LOOPBACK, port)
    return true
  end)
  UVO_DatagramClose(a)
  UVO_DatagramClose(b)
  return rate
end

local function stream_rate()
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, LOOPBACK, 0)
  local c = UVO_StreamConnect("127.0.0.1", port_of(l), 0, 0, 0, 0, 0)
  assert(UVO_StreamWaitState(c, 8, 5) == 8 and UVO_StreamWaitState(l, 8, 5) == 8)
  local rate = round_trips(function(i)
    UVO_StreamSendText(c, "q" .. i .. "\n", 0, 0)
    local n, text = UVO_StreamReceiveText(c, "", 0, 0, 0, "\n", 300)
    return n > 0 and text == "a" .. i .. "\n"
  end, function()
    local n, text = UVO_StreamReceiveText(l, "", 0, 0, 0, "\n", 300)
    if n <= 0 then return false end
    UVO_StreamSendText(l, "a" .. text:sub(2), 0, 0)
    return true
  end)
  UVO_StreamRelease(c, 0)
  UVO_StreamRelease(l, 0)
  return rate
end

-- A Python HTTP server (http.server, TLS when a certificate is given) on a
-- folder holding one file of MB megabytes: its port and process id.
local folder = os.tmpname()
os.remove(folder)
os.execute("mkdir -p " .. folder .. " && head -c " .. MB * 1048576 .. " /dev/urandom >" .. folder .. "/big.bin")
local SERVER = [[
import functools, http.server, ssl, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if len(sys.argv) > 2:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
]]
local function start_server(tls)
  local script = folder .. "/server.py"
  local f = assert(io.open(script, "w"))
  f:write(SERVER)
  f:close()
  local extra = tls and string.format(" '%s/localhost.pem' '%s/localhost.key'", certs, certs) or ""
  -- The server's stderr is not the bench's: a server left behind must not
  -- hold the bench's output open.
  local p = assert(io.popen(string.format("python3 '%s' '%s'%s 2>/dev/null & echo $!", script, folder, extra)))
  local pid = p:read("l")
  local port = tonumber(p:read("l"))
  return port, pid, p
end

local function uvo_download(port, tls)
  local t0 = now()
  local c = UVO_StreamConnect("localhost", port, 0, tls and 0x800 or 0, 0, 0, 0)
  assert(UVO_StreamWaitState(c, 8, 10) == 8, "connected")
  UVO_StreamSendText(c, "GET /big.bin HTTP/1.0\r\nHost: localhost\r\n\r\n", 0, 0)
  local r = UVO_StreamReceiveFile(c, folder .. "/uvo.bin", 0, 0, 0, 0)
  local elapsed = now() - t0
  local f = io.open(folder .. "/uvo.bin", "rb")
  local size = f:seek("end")
  f:close()
  assert(size > MB * 1048576, "the whole file arrived: " .. size .. " (" .. r .. ")")
  return elapsed
end

local function curl_download(port, tls)
  local t0 = now()
  assert(os.execute(string.format("curl -s --cacert '%s/ca.pem' -o '%s/curl.bin' %s://localhost:%d/big.bin", certs,
    folder, tls and "https" or "http", port)), "curl")
  return now() - t0
end

io.stdout:setvbuf("line")
local d, s = datagram_rate(), stream_rate()
print(string.format("request/response: datagrams %.0f/s, TCP stream %.0f/s, ratio %.2f (goal >= 0.5)", d, s, d / s))
print(string.format("RATIO\twaits: request/response over datagrams\ttwo host processes\tthe same over a TCP stream\t%.2f", d / s))
for _, tls in ipairs(MB > 0 and { false, true } or {}) do
  local port, pid, p = start_server(tls)
  local best_uvo, best_curl = math.huge, math.huge
  local ok, failure = pcall(function()
    for _ = 1, 3 do
      best_uvo = math.min(best_uvo, uvo_download(port, tls))
      best_curl = math.min(best_curl, curl_download(port, tls))
    end
  end)
  os.execute("kill " .. pid)
  p:close()
  if not ok then
    os.execute("rm -rf '" .. folder .. "'")
    error(failure)
  end
  print(string.format("%d MB download%s at buffer size 0: UVO_StreamReceiveFile %.2f s, curl %.2f s, ratio %.2f (goal >= 0.8)",
    MB, tls and " over TLS" or "", best_uvo, best_curl, best_curl / best_uvo))
  print(string.format("RATIO\twaits: %d MB download into UVO_StreamReceiveFile\t%s, buffer size 0\tcurl\t%.2f", MB,
    tls and "TLS" or "plain", best_curl / best_uvo))
end
os.execute("rm -rf '" .. folder .. "'")
