-- Client trust loaded once and kept, the client session cache, sessions
-- offered from one stream to another: against openssl s_server and Python's
-- ssl, with strace counting the trust file's openings.
-- SSL_CERT_FILE (set by the test runner) makes the test authority trusted.
local check = require "check"
local net = require "net"
local shell = require "shell"

local cert = require "certificates"
local source = os.getenv("UVO_SOURCE_DIR")

local TLS, NO_TLS13 = 0x800, 0x20000

local function line(stream, seconds)
  local _, text = UVO_StreamReceiveText(stream, "", 0, 0, 0, "\n", (seconds or 10) * 60)
  return text
end

-- The Python server for count clients: its process and port.
local function python_server(count, maxversion)
  local p = assert(io.popen("/usr/bin/python3 " .. source .. "/tests/support/session_peer.py " ..
    cert("localhost.pem") .. " " .. cert("localhost.key") .. " " .. count .. " " .. (maxversion or "")))
  return p, tonumber(p:read("l"))
end

-- One exchange with the Python server: the stream's final state, the
-- server's line and UVO_TLSSessionReused; before(s) runs right after the
-- connect.
local function exchange(port, flags, before)
  local s = UVO_StreamConnect("localhost", port, 0, TLS | (flags or 0), 0, 0, 0)
  check.truthy(s > 0, "connect")
  if before then before(s) end
  local state = UVO_StreamWaitState(s, 8, 10)
  local said, reused = "", nil
  if state == 8 then
    UVO_StreamSendText(s, "hello\n", 0, 0)
    said = line(s)
    reused = UVO_TLSSessionReused(s)
  end
  UVO_StreamRelease(s, 0)
  return state, said, reused
end

local tests = {}

function tests.the_cache_resumes_a_second_connect_to_python_unless_turned_off()
  check.no_leak("cache", function()
    for _, case in ipairs { { "TLS 1.3", 0, "" }, { "TLS 1.2", NO_TLS13, "1.2" } } do
      local name, flags, maxversion = case[1], case[2], case[3]
      local peer, port = python_server(5, maxversion)
      local _, said, reused = exchange(port, flags)
      check.eq(said, "reused=False " .. (flags == 0 and "TLSv1.3" or "TLSv1.2") .. "\n", name .. ": first connect")
      check.eq(reused, 0, name .. ": a full handshake")
      _, said, reused = exchange(port, flags)
      check.truthy(said:find("^reused=True"), name .. ": the second resumes: " .. said)
      check.eq(reused, 1, name .. ": UVO says resumed")
      -- Other settings are another key: no session is offered.
      _, said, reused = exchange(port, flags, function(s) UVO_TLSSetCiphers(s, "TLS_AES_256_GCM_SHA384:ECDHE+AESGCM") end)
      check.truthy(said:find("^reused=False"), name .. ": other cipher lists: " .. said)
      check.eq(UVO_TLSSetSessionCache(0), 1, name .. ": the cache was on")
      _, said, reused = exchange(port, flags)
      check.truthy(said:find("^reused=False"), name .. ": cache off: " .. said)
      check.eq(UVO_TLSSetSessionCache(1), 0, name .. ": the cache was off")
      check.eq(UVO_TLSSetSessionCache(7), 1, name .. ": 7 only asks")
      _, said, reused = exchange(port, flags)
      check.truthy(said:find("^reused=False"), name .. ": turning it off emptied it: " .. said)
      check.eq(peer:read("l"), "done", name .. ": the server served five")
      peer:close()
    end
  end)
end

-- openssl s_server -www tells on its status page whether the session was
-- reused.
function tests.the_cache_resumes_against_openssl_s_server()
  local port = net.free_port()
  local server = assert(io.popen(string.format(
    "echo $$; exec timeout 60 openssl s_server -accept 127.0.0.1:%d -cert %s -key %s -www 2>&1", port,
    cert("localhost.pem"), cert("localhost.key"))))
  local function fetch()
    local s = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    check.eq(UVO_StreamWaitState(s, 8, 10), 8, "connected to s_server")
    UVO_StreamSendText(s, "GET / HTTP/1.0\r\n\r\n", 0, 0)
    local _, page = UVO_StreamReceiveText(s, "", 0, 0, 0, "</HTML>", 600)
    local reused = UVO_TLSSessionReused(s)
    UVO_StreamRelease(s, 0)
    return page:match("\n(%a+), TLS") or page, reused
  end
  local pid = server:read("l")
  local said
  repeat said = server:read("l") until said == nil or said == "ACCEPT"
  check.eq(said, "ACCEPT", "s_server listens")
  check.no_leak("s_server", function()
    local first, reused1 = fetch()
    check.eq(first, "New", "first handshake is new")
    check.eq(reused1, 0, "UVO agrees")
    local second, reused2 = fetch()
    check.eq(second, "Reused", "the second is resumed")
    check.eq(reused2, 1, "UVO agrees")
  end)
  shell("kill " .. pid)
  server:close()
end

function tests.a_stream_offers_another_streams_session()
  check.no_leak("offer", function()
    check.eq(UVO_TLSSetSessionCache(0), 1, "cache off: only the offer can resume")
    local peer, port = python_server(3)
    local control = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    local data = UVO_StreamConnect("localhost", port, 0, TLS, 0, 0, 0)
    check.eq(UVO_TLSOfferSession(data, control), -3, "the control stream has no session yet")
    check.eq(UVO_StreamWaitState(control, 8, 10), 8, "control connected")
    UVO_StreamSendText(control, "hello\n", 0, 0)
    check.truthy(line(control):find("^reused=False"), "control: a full handshake")
    -- The control stream has read past its handshake: it holds its tickets.
    check.eq(UVO_TLSOfferSession(data, control), 0, "offered")
    check.eq(UVO_StreamWaitState(data, 8, 10), 8, "data connected")
    check.eq(UVO_TLSOfferSession(data, control), -4, "after the handshake began")
    UVO_StreamSendText(data, "hello\n", 0, 0)
    check.truthy(line(data):find("^reused=True"), "data: resumed")
    check.eq(UVO_TLSSessionReused(data), 1, "UVO says resumed")
    check.eq(UVO_TLSSessionReused(control), 0, "the control stream was not")
    UVO_StreamRelease(data, 0)
    UVO_StreamRelease(control, 0)
    -- The third is not offered anything.
    local _, said = exchange(port, 0)
    check.truthy(said:find("^reused=False"), "no offer, no cache: " .. said)
    check.eq(peer:read("l"), "done", "served three")
    peer:close()

    check.eq(UVO_TLSOfferSession(999, 1), -1, "invalid handle")
    local plain = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
    local listening = UVO_StreamListen(0, 0, 0, 0, TLS, 0, net.LOOPBACK, 0)
    check.eq(UVO_TLSOfferSession(plain, listening), -2, "a plain stream")
    check.eq(UVO_TLSOfferSession(listening, 999), -1, "an invalid source")
    check.eq(UVO_TLSOfferSession(listening, listening), -4, "a server stream")
    check.eq(UVO_TLSSessionReused(999), -1, "reused: invalid handle")
    check.eq(UVO_TLSSessionReused(plain), -2, "reused: plain stream")
    check.eq(UVO_TLSSessionReused(listening), -3, "reused: not connected")
    UVO_StreamRelease(plain, 0)
    UVO_StreamRelease(listening, 0)
    check.eq(UVO_TLSSetSessionCache(1), 0, "cache on again")
  end)
end

-- A trust file rewritten on disk is read again at the next connect, set
-- again or not.
function tests.a_rewritten_trust_file_is_what_the_next_connect_trusts()
  check.no_leak("rewritten trust", function()
    UVO_TLSSetSessionCache(0)
    shell("cp " .. cert("selfsigned.pem") .. " rewritten.pem")
    check.eq(UVO_TLSSetTrust("rewritten.pem", ""), 0, "trust the self-signed certificate")
    local peer, port = python_server(4)
    check.eq((exchange(port)), 20, "the test authority's certificate is not trusted")
    -- Another size, so that the rewrite shows even within one clock tick.
    shell("cat " .. cert("ca.pem") .. " " .. cert("selfsigned.pem") .. " > rewritten.pem")
    check.eq((exchange(port)), 8, "rewritten: now trusted without setting it again")
    shell("cp " .. cert("selfsigned.pem") .. " rewritten.pem")
    check.eq(UVO_TLSSetTrust("rewritten.pem", ""), 0, "rewritten back and set again")
    check.eq((exchange(port)), 20, "no longer trusted")
    shell("cp " .. cert("ca.pem") .. " rewritten.pem")
    check.eq(UVO_TLSSetTrust("rewritten.pem", ""), 0, "set again")
    check.eq((exchange(port)), 8, "trusted again")
    local refused = 0
    for said in peer:lines() do
      if said == "done" then break end
      check.truthy(said:find("UNKNOWN_CA"), "the server saw its certificate refused: " .. said)
      refused = refused + 1
    end
    check.eq(refused, 2, "two refused of four")
    peer:close()
    check.eq(UVO_TLSSetTrust("", ""), 0, "back to the defaults")
    UVO_TLSSetSessionCache(1)
  end)
end

-- A child uvo-host makes connects; the trust file is opened once for them
-- all, again only when it changed, and never for pinned streams. The
-- openings for reading are counted by strace on Linux. Under Wine, strace
-- sees none (the wineserver, another process, opens a Windows program's
-- files); Wine's own trace of the program's Windows calls (WINEDEBUG
-- "trace+file", through bin/uvo-host's UVO_WINE_TRACE) logs each
-- CreateFileW with its name and access instead. On Windows a connect also
-- opens the file without access to learn whether it changed (its identity,
-- size and times; a stat on Linux): only openings with GENERIC_READ count.
-- Windows itself has neither tracer here (Process Monitor would do).
function tests.a_connect_opens_the_trust_file_only_the_first_time()
  if check.windows and not check.wine then
    print("not on Windows without Wine: the trust file's openings are counted by Wine's trace")
    return
  end
  local pin = shell("openssl x509 -in " .. cert("localhost.pem") ..
    " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64"):gsub("%s", "")
  local script = io.open("connects.lua", "w")
  script:write(string.format([[
    local mode, port, pin = os.getenv("CONNECTS_MODE"), os.getenv("CONNECTS_PORT"), os.getenv("CONNECTS_PIN")
    UVO_TLSSetSessionCache(0)
    local function connect()
      local s = UVO_StreamConnect("localhost", tonumber(port), 0, 0x800, 0, 0, 0)
      if mode == "pinned" then UVO_TLSPinServerKey(s, pin) end
      local state = UVO_StreamWaitState(s, 8, 10)
      if state == 8 then UVO_StreamSendText(s, "hello\n", 0, 0); UVO_StreamReceiveText(s, "", 0, 0, 0, "\n", 600) end
      UVO_StreamRelease(s, 0)
      io.write(state, " ")
    end
    for _ = 1, 3 do connect() end
    if mode == "rewrite" then
      os.execute("cat %s %s > trust-once.pem")
      for _ = 1, 2 do connect() end
    end
  ]], cert("ca.pem"), cert("selfsigned.pem")))
  script:close()
  for _, case in ipairs { { "plain", 3, 1 }, { "pinned", 3, 0 }, { "rewrite", 5, 2 } } do
    local mode, connects, opens = case[1], case[2], case[3]
    shell("cp " .. cert("ca.pem") .. " trust-once.pem && rm -f trace.txt")
    local peer, port = python_server(connects)
    local traced, opening = "strace -f -qq -e trace=open,openat -o trace.txt %s/uvo-host connects.lua",
      "trust-once.pem\", O_RDONLY"
    if check.wine then
      traced, opening = "UVO_WINE_TRACE=trace+file %s/uvo-host connects.lua 2> trace.txt",
        "CreateFileW L\"[^\"]*trust-once.pem\" GENERIC_READ"
    end
    local states = shell(string.format(
      "CONNECTS_MODE=%s CONNECTS_PORT=%d CONNECTS_PIN='%s' SSL_CERT_FILE=$PWD/trust-once.pem SSL_CERT_DIR=/nonexistent " ..
      traced, mode, port, pin, os.getenv("UVO_BIN_DIR")))
    check.eq(states, string.rep("8 ", connects), mode .. ": every connect made it")
    check.eq(peer:read("l"), "done", mode .. ": the server served them")
    peer:close()
    local seen = tonumber(shell("grep -c '" .. opening .. "' trace.txt || true"))
    check.eq(seen, opens, mode .. ": openings of the trust file for " .. connects .. " connects")
  end
end

check.run(tests, "TLS session tests")
