-- IPv6 through the commands, on ::1, against peers UVO did not write:
-- Python's socket module (both families, TCP and UDP), openssl s_server -6,
-- and a connect by name that races both families, under a hosts file of the
-- test's own (a private mount namespace, so the machine's file is untouched).
--
-- A machine without IPv6 loopback skips the test and says so; in CI (CI set)
-- a machine whose kernel lists ::1 fails instead of skipping.
local check = require "check"
local net = require "net"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local support = here .. "../support/"
local PEER = "python3 '" .. support .. "ipv6_peer.py'"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"
local sh = require "shell"

local function kernel_lists_ipv6_loopback()
  local f = io.open("/proc/net/if_inet6")
  if not f then return false end
  local listed = f:read("a"):find("00000000000000000000000000000001", 1, true) ~= nil
  f:close()
  return listed
end

if sh(PEER .. " has-loopback"):match("yes") == nil then
  if os.getenv("CI") and kernel_lists_ipv6_loopback() then
    error("IPv6 loopback listed by the kernel but not usable: the test may not skip in CI")
  end
  print("no IPv6 loopback: skipped")
  return
end

-- A Python peer started in the background: the first line it prints (its
-- port), and the pipe to read the rest from.
local function peer(...)
  local p = assert(io.popen(PEER .. " " .. table.concat({ ... }, " ")))
  local port = tonumber(p:read("l"))
  check.truthy(port, "the peer tells its port")
  return port, p
end

local function text_addresses(h)
  local r, peer_address, peer_port, local_address, local_port = UVO_StreamTextAddresses(h, "", 0, "", 0)
  check.eq(r, 0, "text addresses of " .. h)
  return peer_address, peer_port, local_address, local_port
end

-- One line received, without its LF.
local function receive_line(h)
  local n, got = UVO_StreamReceiveText(h, "", 1000, 0, 0, "\n", 600)
  check.truthy(n > 0, "a line received")
  return (got:gsub("\n$", ""))
end

-- Sends a line on a connected stream and gives the line that comes back.
local function exchange(h, line)
  check.eq(UVO_StreamSendText(h, line .. "\n", 0, 0), 0, "sent " .. line)
  return receive_line(h)
end

local tests = {}

function tests.connect_to_python_on_ipv6_literals()
  check.no_leak("ipv6 connects", function()
    for _, host in ipairs({ "::1", "[::1]", "0:0:0:0:0:0:0:1" }) do
      local port, p = peer("echo-server ::1")
      local h = UVO_StreamConnect(host, port, 0, 0, 0, 0, 0)
      check.truthy(h > 0, "connect to " .. host)
      check.eq(UVO_StreamWaitState(h, 8, 10), 8, host .. " connected")
      check.eq(exchange(h, "hello"), "::1 got hello", "echo through " .. host)
      local peer_address, peer_port, local_address, local_port = text_addresses(h)
      check.eq(peer_address, "::1", "peer address text")
      check.eq(peer_port, port, "peer port")
      check.eq(local_address, "::1", "local address text")
      check.truthy(local_port > 0, "local port")
      -- the integer form has no IPv6 address: 0, with the ports as ever
      local r, address, iport, lport, reserved, laddress = UVO_StreamAddresses(h, 0, 0, 0, 0, 0)
      check.same({ r, address, iport & 0xFFFF, lport & 0xFFFF, reserved, laddress },
        { 0, 0, port, local_port, -1, 0 }, "integer addresses of an IPv6 stream")
      UVO_StreamClose(h)
      check.eq(UVO_StreamRelease(h, 0), 0, "release")
      p:close()
    end
  end)
end

function tests.refused_literal_and_bad_names()
  -- nothing listens on this ::1 port: the connect fails, as for IPv4
  local port, p = peer("echo-server ::1")
  local h = UVO_StreamConnect("::1", port, 0, 0, 0, 0, 0)
  check.eq(UVO_StreamWaitState(h, 8, 10), 8, "connected")
  UVO_StreamClose(h)
  UVO_StreamRelease(h, 0)
  p:close()
  local refused = UVO_StreamConnect("::1", port, 0, 0, 0, 0, 0)
  if refused ~= 0 then
    check.eq(UVO_StreamWaitState(refused, 8, 10), 0, "refused connect ends in 0")
    UVO_StreamRelease(refused, 0)
  end
  for _, host in ipairs({ "::", "[::]", "[::1", "::1]", "[]", ":::1", "::1%nosuchinterface" }) do
    check.eq(UVO_StreamConnect(host, port, 0, 0, 0, 0, 0), 0, "refused " .. host)
  end
  -- a local IPv4 address limits the connect to IPv4: an IPv6 literal has none
  check.eq(UVO_StreamConnect("::1", port, 0, 0, 0, 0, net.LOOPBACK), 0, "IPv6 literal with a local IPv4 address")
end

function tests.listen_on_ipv6_and_dual_stack()
  check.no_leak("ipv6 listens", function()
    -- IPv6 only: a Python AF_INET6 client
    local l = UVO_StreamListenAt("::1", 0, 0, 0, 0)
    check.truthy(l > 0, "listen on ::1")
    local _, _, local_address, port = text_addresses(l)
    check.eq(local_address, "::1", "listening address")
    local client = assert(io.popen(string.format("%s client ::1 %d ping", PEER, port)))
    check.eq(UVO_StreamWaitState(l, 8, 10), 8, "accepted the Python client")
    check.eq(receive_line(l), "ping", "line from Python")
    UVO_StreamSendText(l, "pong\n", 0, 0)
    check.eq(client:read("l"), "pong", "Python got the answer")
    client:close()
    check.eq(select(2, text_addresses(l)) > 0, true, "peer port")
    check.eq(text_addresses(l), "::1", "peer address")
    UVO_StreamRelease(l, 0)
    check.eq(UVO_StreamListenAt("::1]", 0, 0, 0, 0), 0, "not an address")
    -- The first address is the hosts file's when it lists localhost (this
    -- machine's /etc/hosts: 127.0.0.1 alone; Debian's default and Docker's
    -- list ::1 too), else UVO's own answer, ::1 then 127.0.0.1 (Windows'
    -- hosts file lists none), on every platform alike.
    local count, firsts = UVO_NameToAddresses("localhost", uvo.text_array {}, 0)
    check.truthy(count > 0 and (firsts[1] == "127.0.0.1" or firsts[1] == "::1"), "localhost is a loopback address")
    local named = UVO_StreamListenAt("localhost", 0, 0, 0, 0)
    check.truthy(named > 0, "a name listens at its first address")
    check.eq(select(3, text_addresses(named)), firsts[1], "localhost's first address")
    UVO_StreamRelease(named, 0)

    -- dual stack through the flag of UVO_StreamListen: two streams share one
    -- socket, an IPv4 and an IPv6 client each reach one of them
    local first = UVO_StreamListen(0, 0, 0, 0, 0x1000000, 0, 0, 0)
    check.truthy(first > 0, "dual-stack listen")
    local _, _, any, dual = text_addresses(first)
    check.eq(any, "::", "listens on ::")
    local second = UVO_StreamListen(0, 0, dual, 0, 0x1000000, 0, 0, 0)
    check.truthy(second > 0, "second listen shares the socket")
    local third = UVO_StreamListenAt("", dual, 0, 0, 0)
    check.truthy(third > 0, "the empty address is the same dual-stack entry")
    local clients = {}
    for i, host in ipairs({ "127.0.0.1", "::1" }) do
      clients[i] = assert(io.popen(string.format("%s client %s %d from-%s", PEER, host, dual, host)))
    end
    local seen = {}
    for _ = 1, 2 do
      local ready = -1
      for _ = 1, 200 do
        ready = UVO_StreamSelect(uvo.longint_array { first, second, third }, uvo.longint_array { 0, 0, 0 }, 8)
        if ready > 0 then break end
        uvo.delay(3)
      end
      check.truthy(ready > 0, "a listening stream got a client")
      local h = ({ first, second, third })[ready]
      local line = receive_line(h)
      local r, address = UVO_StreamAddresses(h, 0, 0, 0, 0, 0)
      seen[line] = { text_addresses(h), address }
      UVO_StreamSendText(h, "ok\n", 0, 0)
      UVO_StreamClose(h)
      UVO_StreamRelease(h, 0)
      if h == first then first = 0 elseif h == second then second = 0 else third = 0 end
      check.eq(r, 0, "addresses")
    end
    for _, c in ipairs(clients) do
      check.eq(c:read("l"), "ok", "client answered")
      c:close()
    end
    -- an IPv4 client of a dual-stack socket shows as IPv4 in both forms
    check.same(seen["from-127.0.0.1"], { "127.0.0.1", net.LOOPBACK }, "IPv4 client")
    check.same(seen["from-::1"], { "::1", 0 }, "IPv6 client")
    for _, h in ipairs({ first, second, third }) do
      if h ~= 0 then UVO_StreamRelease(h, 2) end
    end
  end)
end

function tests.name_resolution_both_families()
  check.no_leak("name resolution", function()
    local function resolve(name, family)
      return UVO_NameToAddresses(name, uvo.text_array { "old" }, family)
    end
    local n, list = resolve("::1", 0)
    check.same({ n, list }, { 1, uvo.text_array { "::1" } }, "an IPv6 literal")
    check.same({ resolve("[::1]", 6) }, { 1, uvo.text_array { "::1" } }, "bracketed, IPv6 only")
    check.same({ resolve("127.0.0.1", 0) }, { 1, uvo.text_array { "127.0.0.1" } }, "an IPv4 literal")
    check.same({ resolve("127.0.0.1", 6) }, { 0, uvo.text_array {} }, "an IPv4 literal has no IPv6 address")
    check.same({ resolve("::1", 4) }, { 0, uvo.text_array {} }, "an IPv6 literal has no IPv4 address")
    check.same({ resolve("no-such-host.invalid", 0) }, { 0, uvo.text_array {} }, "an unknown name")
    check.same({ resolve("local\0host", 0) }, { 0, uvo.text_array {} }, "a 0 byte names nothing")
    check.same({ resolve("localhost", 4) }, { 1, uvo.text_array { "127.0.0.1" } }, "localhost's IPv4 address")
    check.eq(UVO_NameToAddresses("::1", uvo.longint_array {}, 0), -1, "not a text array")
    check.eq(UVO_NameToAddresses("::1", uvo.text_array {}, 5), -1, "not a family")
    -- the older commands stay IPv4
    check.eq(UVO_NameToAddress("::1"), 0, "no integer form of ::1")
    check.eq(UVO_AddressTextToName("::1", 2), "::1", "numeric reverse of ::1")
    check.eq(UVO_AddressTextToName("[::1]", 2), "::1", "bracketed")
    check.eq(UVO_AddressTextToName("127.0.0.1", 2), "127.0.0.1", "numeric reverse of IPv4")
    check.eq(UVO_AddressTextToName("127.0.0.1", 0), UVO_AddressToName(net.LOOPBACK, 0), "same name as the integer form")
    check.eq(UVO_AddressTextToName("localhost", 2), "", "a name is not an address")
    check.eq(UVO_AddressTextToName("", 0), "", "empty")
    check.eq(UVO_AddressTextToName("2001:db8::1", 1), "", "an address without a name, name required")
  end)
end

-- The empty name is this machine's name, in any case. Linux finds it in /etc/hosts; Windows' resolver answers it by
-- itself, as UVO does there when the hosts file does not list it: with the
-- machine's own addresses (under Wine those of the Linux side's interfaces),
-- without asking the DNS.
function tests.the_machines_own_name()
  local function resolve(name, family)
    local n, list = UVO_NameToAddresses(name, uvo.text_array {}, family)
    local t = {}
    for i = 1, n do t[i] = list[i] end
    return t
  end
  local name = sh("hostname"):match("[^\n]+")
  check.truthy(name and name ~= "", "the machine has a name")
  local both = resolve("", 0)
  check.truthy(#both > 0, "this machine's name has an address")
  check.same(resolve(name:upper(), 0), both, "its name in capitals: the same")
  local v4 = resolve("", 4)
  check.truthy(#v4 > 0, "an IPv4 address")
  local first = UVO_NameToAddress("")
  check.eq(UVO_AddressToName(first, 2), v4[1], "UVO_NameToAddress gives the first IPv4 one")
  check.eq(UVO_NameToAddress(name), first, "the name given")
  if check.windows then
    local interfaces = sh("hostname -I; echo 127.0.0.1")
    for _, a in ipairs(v4) do
      check.truthy(interfaces:find(a, 1, true), a .. " is an address of this machine: " .. interfaces)
    end
  end
end

function tests.datagrams_on_ipv6_with_text_addresses()
  check.no_leak("ipv6 datagrams", function()
    local echo, p = peer("udp-echo ::1")
    local h = UVO_DatagramOpenAt("::1", 0)
    check.truthy(h > 0, "datagram open on ::1")
    local _, _, local_address, local_port = text_addresses(h)
    check.eq(local_address, "::1", "bound to ::1")
    check.eq(UVO_DatagramSendTextTo(h, "grüße", "::1", echo), 0, "text sent")
    local r, text, from, port = UVO_DatagramReceiveTextFrom(h, "", "", 0, 10)
    check.same({ r, text, from, port }, { 0, "echo:grüße", "::1", echo }, "text echoed")
    check.eq(UVO_DatagramSendBLOBTo(h, "\0\1\2", "[::1]", echo), 0, "BLOB sent")
    local r2, blob, from2, port2 = UVO_DatagramReceiveBLOBFrom(h, nil, "", 0, 10)
    check.same({ r2, blob, from2, port2 }, { 0, "echo:\0\1\2", "::1", echo }, "BLOB echoed")
    -- the integer forms see an IPv6 sender as address 0, with its port
    UVO_DatagramSendTextTo(h, "x", "::1", echo)
    local r3, text3, address3, port3 = UVO_DatagramReceiveText(h, "", 0, 0, 0, 10)
    check.same({ r3, text3, address3, port3 }, { 0, "echo:x", 0, echo }, "integer receive")
    check.eq(UVO_DatagramSendTextTo(h, "x", "127.0.0.1", echo), -1, "no IPv4 from an IPv6-only socket")
    check.eq(UVO_DatagramSendTextTo(h, "x", "nowhere", echo), -1, "not an address")
    check.eq(UVO_DatagramSendTextTo(0, "x", "::1", echo), -1, "invalid handle")
    local r4, text4, from4, port4 = UVO_DatagramReceiveTextFrom(h, "old", "old", 7, -6)
    check.same({ r4, text4, from4, port4 }, { -1, "", "", 0 }, "time-out clears the outputs")
    UVO_DatagramSendTextTo(h, "stop", "::1", echo)
    p:close()
    check.eq(UVO_DatagramClose(h), 0, "close")
    check.truthy(local_port > 0, "local port")

    -- dual stack: an IPv4 sender shows as IPv4 text and integer
    local dual = UVO_DatagramOpenAt("", 0)
    check.truthy(dual > 0, "dual-stack datagram stream")
    local _, _, _, dual_port = text_addresses(dual)
    local sender4 = peer("udp-send 127.0.0.1 " .. dual_port .. " four")
    local r5, text5, from5, port5 = UVO_DatagramReceiveTextFrom(dual, "", "", 0, 10)
    check.same({ r5, text5, from5, port5 }, { 0, "four", "127.0.0.1", sender4 }, "IPv4 sender as text")
    peer("udp-send 127.0.0.1 " .. dual_port .. " again")
    local r6, text6, address6 = UVO_DatagramReceiveText(dual, "", 0, 0, 0, 10)
    check.same({ r6, text6, address6 }, { 0, "again", net.LOOPBACK }, "IPv4 sender as integer")
    local sender6 = peer("udp-send ::1 " .. dual_port .. " six")
    local r7, text7, from7, port7 = UVO_DatagramReceiveTextFrom(dual, "", "", 0, 10)
    check.same({ r7, text7, from7, port7 }, { 0, "six", "::1", sender6 }, "IPv6 sender")
    -- an integer destination from a dual-stack socket goes over IPv4
    local echo4, p4 = peer("udp-echo 127.0.0.1")
    check.eq(UVO_DatagramSendText(dual, "v4", net.LOOPBACK, echo4), 0, "integer send from dual stack")
    check.same({ UVO_DatagramReceiveTextFrom(dual, "", "", 0, 10) }, { 0, "echo:v4", "127.0.0.1", echo4 },
      "IPv4 echo")
    UVO_DatagramSendTextTo(dual, "stop", "127.0.0.1", echo4)
    p4:close()
    check.eq(UVO_DatagramClose(dual), 0, "close dual")
    check.eq(UVO_DatagramOpenAt("::1]", 0), 0, "not an address")
  end)
end

function tests.tls_to_openssl_s_server_on_ipv6()
  local cert = require "certificates"
  -- ipv6.pem names only the address ::1; alpha.pem only alpha.test
  for _, case in ipairs({ { "ipv6", "::1", 8 }, { "ipv6", "[::1]", 8 }, { "alpha", "::1", 20 } }) do
    local name, host, wanted = case[1], case[2], case[3]
    local server = assert(io.popen(string.format(
      "openssl s_server -6 -accept '[::1]:0' -www -naccept 1 -cert %s -key %s 2>&1", cert(name .. ".pem"),
      cert(name .. ".key"))))
    local port
    for line in server:lines() do
      port = tonumber(line:match("^ACCEPT %[::1%]:(%d+)"))
      if port then break end
    end
    check.truthy(port, "s_server port")
    local h = UVO_StreamConnect(host, port, 0, 0x800, 0, 0, 0)
    check.truthy(h > 0, "TLS connect to " .. host)
    local state = UVO_StreamWaitState(h, 8, 10)
    check.eq(state, wanted, name .. " certificate through " .. host)
    if state == 8 then
      UVO_StreamSendText(h, "GET / HTTP/1.0\r\n\r\n", 0, 0)
      local _, line = UVO_StreamReceiveText(h, "", 1000, 0, 0, "\r\n", 600)
      check.eq(line, "HTTP/1.0 200 ok\r\n", "s_server answered over TLS")
    end
    UVO_StreamRelease(h, 0)
    server:close()
  end
end

-- Host operations that fail under the text-address commands leave nothing
-- behind (each failure is made to happen at least once).
function tests.host_failures_under_the_text_address_commands()
  local l = UVO_StreamListenAt("::1", 0, 0, 0, 0)
  local d = UVO_DatagramOpenAt("::1", 0)
  local _, _, _, _, port = UVO_StreamTextAddresses(d)
  local function run()
    UVO_NameToAddresses("[::1]", uvo.text_array { "a", "b" }, 0)
    UVO_AddressTextToName("::1", 2)
    UVO_StreamTextAddresses(l, "", 0, "", 0)
    UVO_DatagramSendTextTo(d, "x", "::1", port)
    UVO_DatagramReceiveTextFrom(d, "", "", 0, -1)
    UVO_DatagramSendBLOBTo(d, "y", "::1", port)
    UVO_DatagramReceiveBLOBFrom(d, nil, "", 0, -1)
  end
  for _, op in ipairs({ "SetUnistring", "ConvertCharset", "NewUnistring", "SetHandleSize", "NewHandle" }) do
    for nth = 1, 3 do
      uvo.fail(op, nth)
      check.no_leak(op .. " " .. nth, run)
      local fired = uvo.fired(op)
      uvo.clear_failures()
      if nth == 1 then check.truthy(fired > 0, op .. " never failed") end
    end
  end
  UVO_StreamRelease(l, 0)
  UVO_DatagramClose(d)
end

-- curl over both families from examples/http_server.lua listening
-- dual-stack: its pool of listening streams shares one socket on "::".
function tests.curl_fetches_from_the_dual_stack_example_server()
  local folder = os.tmpname()
  os.remove(folder)
  assert(os.execute("mkdir -p " .. folder))
  local f = assert(io.open(folder .. "/hello.txt", "w"))
  f:write("hello over both families\n")
  f:close()
  local requests = { { "-6 -g", "[::1]" }, { "-4", "127.0.0.1" }, { "-6 -g", "[::1]" }, { "-4", "127.0.0.1" } }
  local fetches = { "[::1]", "127.0.0.1" }  -- by the example client
  local server = assert(io.popen(string.format("'%s' '%s' -6 %s 0 %d", uvo_host,
    here .. "../../examples/http_server.lua", folder, #requests + #fetches)))
  local port = tonumber((server:read("l") or ""):match("listening on (%d+)"))
  check.truthy(port, "the server tells its port")
  for _, r in ipairs(requests) do
    check.eq(sh(string.format("curl -s %s http://%s:%d/hello.txt", r[1], r[2], port)), "hello over both families\n",
      "curl " .. r[1] .. " " .. r[2])
  end
  for _, host in ipairs(fetches) do
    check.eq(sh(string.format("'%s' '%s' http://%s:%d/hello.txt %s/copy.txt", uvo_host,
      here .. "../../examples/http_get.lua", host, port, folder)), "HTTP/1.1 200 OK\n", "http_get.lua from " .. host)
    local copy = assert(io.open(folder .. "/copy.txt"))
    check.eq(copy:read("a"), "hello over both families\n", "copy fetched from " .. host)
    copy:close()
  end
  server:close()
  os.execute("rm -rf " .. folder)
end

-- A name with both families (hosts file of the test): the IPv6 attempt goes
-- first; when it is refused or never answered, IPv4 wins, well before a
-- connect time-out (minutes), within the wait below.
function tests.connect_by_name_races_both_families()
  local probe = sh("unshare -m sh -c 'mount --bind /dev/null /etc/hosts && echo isolated' 2>/dev/null")
  if not probe:match("isolated") then
    print("no private mount namespace here (unshare -m as root): the race by name is not tested")
    return
  end
  local hosts = os.tmpname()
  local f = assert(io.open(hosts, "w"))
  f:write("::1 dual.test\n127.0.0.1 dual.test\n")
  f:close()
  local function race(port)
    local command = string.format("unshare -m sh -c \"mount --bind '%s' /etc/hosts && exec '%s' '%s' %d\"", hosts,
      uvo_host, support .. "happy_eyeballs_client.lua", port)
    return sh(command)
  end
  -- both families answer: IPv6, the resolver's first, wins
  local port, p6 = peer("echo-server ::1")
  local _, p4 = peer("echo-server 127.0.0.1 " .. port)
  check.eq(race(port), "8 ::1 ::1 got hello\n", "IPv6 preferred")
  p6:close()
  os.execute(string.format("%s client 127.0.0.1 %d done >/dev/null", PEER, port))
  p4:close()
  -- IPv6 refused: IPv4 at once
  port, p4 = peer("echo-server 127.0.0.1")
  check.eq(race(port), "8 127.0.0.1 127.0.0.1 got hello\n", "IPv6 refused")
  p4:close()
  -- IPv6 never answers: IPv4 after the attempt delay
  local done = os.tmpname()
  os.remove(done)
  local stalled
  port, stalled = peer("stalled ::1 " .. done)
  check.eq(stalled:read("l"), "stalled", "the ::1 backlog is full")
  _, p4 = peer("echo-server 127.0.0.1 " .. port)
  check.eq(race(port), "8 127.0.0.1 127.0.0.1 got hello\n", "IPv6 stalled")
  p4:close()
  assert(io.open(done, "w")):close()
  stalled:close()
  os.remove(done)
  os.remove(hosts)
end

check.run(tests, "IPv6 tests", nil, {
  connect_by_name_races_both_families = "it binds a hosts file over /etc/hosts in a private mount namespace "
    .. "(unshare -m); the Windows build reads Windows' own hosts file, which that leaves as it is",
})
