-- Name resolution against real DNS servers on loopback: dnsmasq serving the
-- zone uvo.test (tests/support/dns_peer.py), its MX, TXT and SRV answers
-- checked against dig's from the same server; a server that never answers,
-- with a second host process ticking every 100 ms that must never stall;
-- NXDOMAIN, no data, a truncated answer (TCP), malformed names, many names
-- in flight from 16 processes, and the unload with look-ups in flight.
local check = require "check"
local net = require "net"
local sh = require "shell"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local PEER = "/usr/bin/python3 '" .. here .. "../support/dns_peer.py'"

-- A server of dns_peer.py: its port, and a function that ends it.
local function server(mode)
  local line = sh(PEER .. " " .. mode)
  local port, pid = line:match("^(%d+) (%d+)")
  check.truthy(port, mode .. " server tells its port: " .. line)
  return tonumber(port), function() os.execute("kill " .. pid) end
end

local dns_port, stop_dns = server("dnsmasq")
local DNS = string.format("127.0.0.1:%d", dns_port)
local DNS6 = string.format("[::1]:%d", dns_port)

-- dig's short answer lines for a name and type from the test's dnsmasq.
local function dig(name, kind, extra)
  local out = sh(string.format("dig @127.0.0.1 -p %d +short %s %s %s", dns_port, extra or "", name, kind))
  local lines = {}
  for l in out:gmatch("[^\n]+") do lines[#lines + 1] = l end
  return lines
end

-- An address as the signed longint a command returns.
local WEB = 0xC000020A - (1 << 32)  -- 192.0.2.10

local function nodot(name) return (name:gsub("%.$", "")) end

-- fn's results and how long it took, with the longest gap between the
-- ticks of a second host process that delays 6 ticks (100 ms) at a time.
local function with_ticker(fn)
  local ticker = { run = true, gap = 0, ticks = 0 }
  local p = uvo.spawn(function()
    local last = uvo.now()
    while ticker.run do
      uvo.delay(6)
      local t = uvo.now()
      ticker.gap = math.max(ticker.gap, t - last)
      ticker.ticks = ticker.ticks + 1
      last = t
    end
  end)
  uvo.yield()
  local t0 = uvo.now()
  local results = table.pack(fn())
  local elapsed = uvo.now() - t0
  ticker.run = false
  uvo.join(p)
  return ticker, elapsed, table.unpack(results, 1, results.n)
end

local tests = {}

function tests.records_match_dig_over_both_families()
  for _, servers in ipairs({ DNS, DNS6 }) do
    check.eq(UVO_NameServers(servers), 0, "servers " .. servers)
    check.no_leak("record look-ups", function()
      -- MX: lowest preference first, equal ones as dig shows them.
      local expected = {}
      for _, l in ipairs(dig("uvo.test", "MX")) do
        local pref, host = l:match("^(%d+) (%S+)$")
        expected[#expected + 1] = { tonumber(pref), nodot(host) }
      end
      table.sort(expected, function(a, b) return a[1] < b[1] end)
      local n, prefs, hosts, err = UVO_NameToMX("uvo.test", uvo.longint_array {}, uvo.text_array {}, "x")
      check.eq(n, 4, "four MX records")
      check.eq(err, "", "no error text")
      for i = 1, n do
        check.eq(prefs[i], expected[i][1], "MX preference " .. i)
        if i > 1 then check.truthy(prefs[i - 1] <= prefs[i], "sorted") end
      end
      local got, want = {}, {}
      for i = 1, n do
        got[#got + 1] = prefs[i] .. " " .. hosts[i]
        want[#want + 1] = expected[i][1] .. " " .. expected[i][2]
      end
      table.sort(got)
      table.sort(want)
      check.same(got, want, "MX hosts as dig's")
      -- TXT: each record's strings joined, as dig's quoted strings.
      local txt = {}
      for _, l in ipairs(dig("uvo.test", "TXT")) do
        txt[#txt + 1] = table.concat((function()
          local parts = {}
          for part in l:gmatch('"(.-)"') do parts[#parts + 1] = part end
          return parts
        end)())
      end
      local m, texts = UVO_NameToTXT("uvo.test", uvo.text_array {}, "")
      check.eq(m, #txt, "TXT count")
      local got_txt = {}
      for i = 1, m do got_txt[i] = texts[i] end
      table.sort(got_txt)
      table.sort(txt)
      check.same(got_txt, txt, "TXT records as dig's")
      check.truthy(txt[1] == "part one part two" or txt[2] == "part one part two", "strings joined")
      -- SRV: lowest priority first.
      local srv = {}
      for _, l in ipairs(dig("_imap._tcp.uvo.test", "SRV")) do
        local pr, w, po, target = l:match("^(%d+) (%d+) (%d+) (%S+)$")
        srv[#srv + 1] = string.format("%s %s %s %s", pr, w, po, nodot(target))
      end
      local k, pr, w, po, targets = UVO_NameToSRV("_imap._tcp.uvo.test", uvo.longint_array {},
        uvo.longint_array {}, uvo.longint_array {}, uvo.text_array {}, "")
      check.eq(k, #srv, "SRV count")
      local got_srv = {}
      for i = 1, k do
        got_srv[i] = string.format("%d %d %d %s", pr[i], w[i], po[i], targets[i])
        if i > 1 then check.truthy(pr[i - 1] <= pr[i], "SRV sorted by priority") end
      end
      check.eq(pr[1], 0, "priority 0 first")
      table.sort(got_srv)
      table.sort(srv)
      check.same(got_srv, srv, "SRV records as dig's")
      -- Raw: the whole answer message, of any type.
      local bytes, answer, err2 = UVO_NameToRecords("_dmarc.uvo.test", 16, nil, "")
      check.eq(err2, "", "raw: no error")
      check.eq(bytes, #answer, "raw: the size is the BLOB's")
      check.truthy(answer:find("v=DMARC1; p=reject", 1, true), "raw: the TXT text is in the answer")
      check.eq(answer:byte(4) & 0x0F, 0, "raw: RCODE 0")
    end)
  end
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
end

function tests.failures_have_documented_results()
  check.eq(UVO_NameServers(DNS), 0, "servers")
  check.no_leak("failed look-ups", function()
    local prefs = uvo.longint_array { 7 }
    local n, p, _, err = UVO_NameToMX("nothere.uvo.test", prefs, uvo.text_array { "kept" }, "")
    check.eq(n, -12004, "NXDOMAIN")
    check.eq(err, "Domain name not found", "NXDOMAIN's text")
    check.eq(p[1], 7, "a failure leaves the array as it was")
    local m, _, err2 = UVO_NameToTXT("web.uvo.test", uvo.text_array {}, "")
    check.eq(m, -12001, "no TXT records at a name that exists")
    check.eq(err2, "DNS server returned answer with no data", "no data's text")
    check.eq(UVO_NameErrorText(m), err2, "UVO_NameErrorText gives the same text")
    check.eq(UVO_NameToAddress("nothere.uvo.test"), 0, "NXDOMAIN: 0")
    check.eq(UVO_NameToAddress("v6only.uvo.test"), 0, "IPv6 only: 0")
    check.eq((UVO_NameToAddresses("nothere.uvo.test", uvo.text_array {}, 0)), 0, "no addresses")
    check.eq(UVO_AddressTextToName("192.0.2.99", 1), "", "no name required: empty")
    check.eq(UVO_AddressTextToName("192.0.2.99", 0), "192.0.2.99", "no name: the digits")
    -- Malformed and odd names, each answered with the command's result.
    local long_label = string.rep("a", 64) .. ".uvo.test"
    local cases = {
      { name = "web.uvo.test\0evil", address = 0 },
      { name = string.rep("abcdefghi.", 30) .. "uvo.test", address = 0 },  -- 308 bytes
      { name = long_label, address = 0 },
      { name = "xn--bcher-kva.uvo.test", address = 0 },
      { name = "b\xc3\xbccher.uvo.test", address = 0 },
      { name = "..", address = 0 },
      { name = "web.uvo.test.", address = WEB },
    }
    for _, c in ipairs(cases) do
      check.eq(UVO_NameToAddress(c.name), c.address, "address of " .. c.name:sub(1, 40))
      local r = UVO_NameToMX(c.name, uvo.longint_array {}, uvo.text_array {}, "")
      check.truthy(r < -12000, "MX of " .. c.name:sub(1, 40) .. ": a name error (" .. r .. ")")
    end
    check.eq(UVO_NameToMX(long_label, uvo.longint_array {}, uvo.text_array {}, ""), -12008, "label over 63 bytes")
    check.eq(UVO_NameToTXT("", uvo.text_array {}, ""), -12008, "empty name")
    check.eq(UVO_NameToMX("uvo.test", uvo.text_array {}, uvo.text_array {}, ""), -1, "wrong array kind")
    check.eq((UVO_NameToRecords("uvo.test", 65536, nil, "")), -1, "type out of range")
    check.eq(UVO_NameServers("127.0.0.1:99999"), -1, "a port out of range is refused")
    check.eq(UVO_NameServers("web.uvo.test"), -1, "a name is no server")
    check.eq(UVO_NameTimeout(600001, 1), -1, "time-out out of range")
    check.eq(UVO_NameTimeout(1, 21), -1, "attempts out of range")
  end)
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
end

-- A 612-byte TXT answer does not fit a UDP answer without EDNS: the server
-- cuts it (TC) and the resolver asks again over TCP.
function tests.truncated_answer_comes_over_tcp()
  check.eq(UVO_NameServers(DNS), 0, "servers")
  local truncated = sh(string.format("dig @127.0.0.1 -p %d +ignore +noedns big.uvo.test TXT", dns_port))
  check.truthy(truncated:find("flags: qr aa tc", 1, true), "dnsmasq cuts the UDP answer")
  local want = table.concat((function()
    local parts = {}
    for part in dig("big.uvo.test", "TXT", "+tcp")[1]:gmatch('"(.-)"') do parts[#parts + 1] = part end
    return parts
  end)())
  check.eq(#want, 600, "dig over TCP")
  local n, texts = UVO_NameToTXT("big.uvo.test", uvo.text_array {}, "")
  check.eq(n, 1, "one record")
  check.eq(texts[1], want, "the whole record")
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
end

function tests.names_resolve_and_connect_by_name()
  check.eq(UVO_NameServers(DNS6), 0, "servers")
  check.eq(UVO_NameToAddress("web.uvo.test"), WEB, "A record")
  local n, list = UVO_NameToAddresses("web.uvo.test", uvo.text_array {}, 6)
  check.eq(n, 1, "one IPv6 address")
  check.eq(list[1], "2001:db8::10", "AAAA record")
  n, list = UVO_NameToAddresses("web.uvo.test", uvo.text_array {}, 0)
  check.eq(n, 2, "both families")
  check.eq(UVO_AddressToName(0xC000020A, 1), "web.uvo.test", "PTR record")
  check.eq(UVO_AddressTextToName("2001:db8::10", 1), "web.uvo.test", "IPv6 PTR record")
  -- A connect by name returns at once in 6; its polls resolve, then connect.
  local listener = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
  local port = net.local_port(listener)
  local s = UVO_StreamConnect("loop.uvo.test", port, 0, 0, 0, 0, 0)
  check.truthy(s > 0, "a stream")
  check.eq(UVO_StreamWaitState(s, 8, 5), 8, "connected by name")
  check.eq(UVO_StreamWaitState(listener, 8, 5), 8, "accepted")
  check.eq(UVO_StreamStatus(s, 1), 0, "no failure")
  UVO_StreamRelease(s, 0)
  UVO_StreamRelease(listener, 0)
  -- A name that does not resolve: the stream ends in 0 with the reason.
  local before = UVO_NetStatistics(6)
  local lost = UVO_StreamConnect("nothere.uvo.test", port, 0, 0, 0, 0, 0)
  check.truthy(lost > 0, "a stream while the name resolves")
  check.eq(UVO_StreamWaitState(lost, 8, 5), 0, "not resolved: 0")
  check.eq(UVO_StreamStatus(lost, 1), 12004, "item 1: the name error")
  check.eq(UVO_NameErrorText(UVO_StreamStatus(lost, 1)), "Domain name not found", "its text")
  check.eq(UVO_NetStatistics(6), before + 1, "counted as a connect started")
  check.eq(UVO_StreamRelease(lost, 0), 0, "released")
  local bad = UVO_StreamConnect(string.rep("a", 64) .. ".uvo.test", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamStatus(bad, 0), 0, "a malformed name ends at once")
  check.eq(UVO_StreamStatus(bad, 1), 12008, "as a malformed name")
  UVO_StreamRelease(bad, 0)
  check.eq(UVO_StreamConnect("web.uvo.test\0x", port, 0, 0, 0, 0, 0), 0, "U+0000: no stream")
  -- Listening and datagrams at a name: its first address.
  local at = UVO_StreamListenAt("loop.uvo.test", 0, 0, 0, 0)
  check.truthy(at > 0, "listening at a name")
  local _, _, _, bound, bound_port = UVO_StreamTextAddresses(at, "", 0, "", 0)
  check.eq(bound, "127.0.0.1", "bound to the name's address")
  local c = UVO_StreamConnect("127.0.0.1", bound_port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(c, 8, 5), 8, "reached at the name's address")
  UVO_StreamRelease(c, 0)
  UVO_StreamRelease(at, 0)
  local receiver = UVO_DatagramOpenAt("loop.uvo.test", 0)
  check.truthy(receiver > 0, "a datagram stream at a name")
  local sender = UVO_DatagramOpenAt("127.0.0.1", 0)
  check.eq(UVO_DatagramSendTextTo(sender, "by name", "loop.uvo.test", net.local_port(receiver)), 0, "sent to a name")
  local r, text = UVO_DatagramReceiveText(receiver, "", 0, 0, 0, 2)
  check.eq(r, 0, "received")
  check.eq(text, "by name", "the datagram")
  check.eq(UVO_DatagramSendTextTo(sender, "x", "nothere.uvo.test", 9), -1, "a name that does not resolve")
  UVO_DatagramClose(sender)
  UVO_DatagramClose(receiver)
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
end

-- A server that reads every query and never answers: every resolving
-- command waits for the time-out set (1 s, one attempt) while the other
-- process keeps ticking, and ends with its documented result.
function tests.dead_server_never_stalls_other_processes()
  local dead_port, stop_dead = server("silent")
  check.eq(UVO_NameServers(string.format("127.0.0.1:%d", dead_port)), 0, "the silent server")
  check.eq(UVO_NameTimeout(1000, 1), 0, "1 s, one attempt")
  local mx = uvo.longint_array {}
  local cases = {
    { "UVO_NameToAddress", function() return UVO_NameToAddress("slow.uvo.test") end, 0 },
    { "UVO_NameToAddresses", function() return (UVO_NameToAddresses("slow.uvo.test", uvo.text_array {}, 0)) end, 0 },
    { "UVO_AddressToName", function() return UVO_AddressToName(0xC0000263, 1) end, "" },
    { "UVO_AddressTextToName", function() return UVO_AddressTextToName("2001:db8::99", 1) end, "" },
    { "UVO_AddressTextToName (digits)", function() return UVO_AddressTextToName("192.0.2.99", 0) end, "192.0.2.99" },
    { "UVO_NameToMX", function() return (UVO_NameToMX("slow.uvo.test", mx, uvo.text_array {}, "")) end, -12012 },
    { "UVO_NameToTXT", function() return (UVO_NameToTXT("slow.uvo.test", uvo.text_array {}, "")) end, -12012 },
    { "UVO_NameToSRV", function()
      return (UVO_NameToSRV("slow.uvo.test", mx, mx, mx, uvo.text_array {}, ""))
    end, -12012 },
    { "UVO_NameToRecords", function() return (UVO_NameToRecords("slow.uvo.test", 257, nil, "")) end, -12012 },
    { "UVO_DatagramSendTextTo", function()
      local d = UVO_DatagramOpen(0)
      local r = UVO_DatagramSendTextTo(d, "x", "slow.uvo.test", 9)
      UVO_DatagramClose(d)
      return r
    end, -1 },
    { "UVO_StreamListenAt", function() return UVO_StreamListenAt("slow.uvo.test", 0, 0, 0, 0) end, 0 },
    { "UVO_StreamConnect and wait", function()
      local s = UVO_StreamConnect("slow.uvo.test", 80, 0, 0, 0, 0, 0)
      local state = UVO_StreamWaitState(s, 8, 10)
      local reason = UVO_StreamStatus(s, 1)
      UVO_StreamRelease(s, 0)
      return state .. " " .. reason
    end, "0 12012" },
  }
  for _, c in ipairs(cases) do
    local cpu = os.clock()
    local ticker, elapsed, result = with_ticker(c[2])
    cpu = os.clock() - cpu
    check.truthy(cpu < 0.1 * elapsed + 0.1, string.format("%s: %.2f s of CPU in %.2f s", c[1], cpu, elapsed))
    check.eq(result, c[3], c[1] .. ": result")
    check.truthy(elapsed >= 0.95 and elapsed < 1.6, string.format("%s: ends at the time-out (%.3f s)", c[1], elapsed))
    check.truthy(ticker.gap <= 0.150, string.format("%s: the other process stalled %.0f ms", c[1], ticker.gap * 1000))
    check.truthy(ticker.ticks >= 8, c[1] .. ": the other process ticked " .. ticker.ticks .. " times")
  end
  -- UVO_StreamConnect itself returns at once.
  local ticker, elapsed, s = with_ticker(function() return UVO_StreamConnect("slow.uvo.test", 80, 0, 0, 0, 0, 0) end)
  check.truthy(elapsed < 0.05, string.format("the connect returns at once (%.3f s)", elapsed))
  check.eq(UVO_StreamStatus(s, 0), 6, "in 6 while the name resolves")
  check.eq(UVO_StreamRelease(s, 0), 0, "released while resolving")
  check.truthy(ticker.gap <= 0.150, "no stall")
  check.eq(UVO_NameTimeout(0, 0), 0, "the system's time-out again")
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
  stop_dead()
end

-- 16 processes start 60 connects by name each: 960 names in flight at once,
-- each resolved to its own loopback address (127.1.x.y), whose refusal
-- (107) shows the name was resolved (a name error would be 12000 and more).
function tests.many_names_in_flight_from_16_processes()
  check.eq(UVO_NameServers(DNS), 0, "servers")
  local port = net.free_port()
  local outcome = {}
  local processes = {}
  for p = 1, 16 do
    processes[p] = uvo.spawn(function()
      local streams = {}
      for i = 1, 60 do
        local k = (p - 1) * 60 + i - 1
        streams[i] = { k = k, h = UVO_StreamConnect(string.format("n%d.uvo.test", k), port, 0, 0, 0, 0, 0) }
      end
      for _, s in ipairs(streams) do
        local state = UVO_StreamWaitState(s.h, 8, 20)
        outcome[s.k] = string.format("%d %d", state, UVO_StreamStatus(s.h, 1))
        UVO_StreamRelease(s.h, 0)
      end
    end)
  end
  for p = 1, 16 do uvo.join(processes[p]) end
  for k = 0, 959 do check.eq(outcome[k], "0 107", "n" .. k .. ": resolved, then refused") end
  -- And the addresses are each name's own.
  check.eq(UVO_NameToAddress("n515.uvo.test"), 0x7F010203, "n515 is 127.1.2.3")
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
end

-- The deinit event with look-ups in flight: the waiting command ends at
-- once (0), a stream still resolving goes with the other streams, and after
-- the next init the resolver works again with the system's settings.
function tests.unload_with_lookups_in_flight()
  local dead_port, stop_dead = server("silent")
  check.eq(UVO_NameServers(string.format("127.0.0.1:%d", dead_port)), 0, "the silent server")
  check.eq(UVO_NameTimeout(5000, 1), 0, "5 s")
  local result, took
  local p = uvo.spawn(function()
    local t0 = uvo.now()
    result = UVO_NameToAddress("slow.uvo.test")
    took = uvo.now() - t0
  end)
  local q = uvo.spawn(function() UVO_NameToMX("slow.uvo.test", uvo.longint_array {}, uvo.text_array {}, "") end)
  local s = UVO_StreamConnect("slow.uvo.test", 80, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamStatus(s, 0), 6, "resolving")
  uvo.delay(12)
  uvo.deinit()
  uvo.join(p)
  uvo.join(q)
  check.eq(result, 0, "the wait ends with no address")
  check.truthy(took < 1, string.format("at once (%.3f s), not at the time-out", took))
  uvo.init()
  check.eq(UVO_StreamStatus(s, 0), -1, "the resolving stream is gone")
  check.eq(UVO_NameToAddress("localhost"), 0x7F000001, "the hosts file after the new init")
  check.eq(UVO_NameServers(DNS), 0, "servers")
  check.eq(UVO_NameToAddress("web.uvo.test"), WEB, "the DNS after the new init")
  check.eq(UVO_NameServers(""), 0, "back to the system's servers")
  stop_dead()
end

local ok, failure = pcall(check.run, tests, "name tests")
stop_dns()
if not ok then error(failure, 0) end
