-- The resolver reads the system's configuration as the system's resolver
-- does: a private mount and network namespace (unshare -mn; the machine's
-- files are never touched) gets a resolv.conf and a hosts file of the
-- test's own, with dnsmasq or a server that never answers on its port 53.
-- UVO's answers are compared with Python's socket.getaddrinfo (glibc) in
-- the same namespace.
local check = require "check"
local sh = require "shell"

local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local support = here .. "../support/"
local PEER = "/usr/bin/python3 '" .. support .. "dns_peer.py'"
local uvo_host = (os.getenv("UVO_BIN_DIR") or ".") .. "/uvo-host"

local probe = sh("unshare -mn sh -c 'ip link set lo up && mount --bind /dev/null /etc/hosts && echo isolated' 2>&1")
if not probe:match("isolated") then
  print("no private mount and network namespace here (unshare -mn as root): skipped: " .. probe)
  return
end

local function file(text)
  local path = os.tmpname()
  local f = assert(io.open(path, "w"))
  f:write(text)
  f:close()
  return path
end

local hosts = file("127.0.0.1 localhost\n192.0.2.77 hosts-only.test\n2001:db8::77 hosts-only.test\n" ..
  "192.0.2.78 both.test\n")

-- Runs `inner` (shell) in a fresh namespace with the test's files.
local function isolated(resolv, inner)
  return sh(string.format("unshare -mn sh -c \"ip link set lo up && mount --bind '%s' /etc/resolv.conf && " ..
    "mount --bind '%s' /etc/hosts && %s\" 2>&1", resolv, hosts, inner))
end

local tests = {}

function tests.answers_as_the_system_resolver_gives_them()
  local resolv = file("nameserver 127.0.0.1\nsearch uvo.test\noptions timeout:1 attempts:1\n")
  local names = { "web.uvo.test", "v4only.uvo.test", "v6only.uvo.test", "hosts-only.test", "both.test",
    "localhost", "web", "nothere.uvo.test", "127.0.0.1", "::1", "127.1" }
  local list = table.concat(names, " ")
  local out = isolated(resolv, string.format("%s dnsmasq 53 >/dev/null && %s getaddrinfo %s && " ..
    "exec '%s' '%s' answers %s", PEER, PEER, list, uvo_host, support .. "names_system_client.lua", list))
  local lines = {}
  for l in out:gmatch("[^\n]*\n") do lines[#lines + 1] = l:sub(1, -2) end
  check.truthy(#lines == 2 * #names + 2, "every line came:\n" .. out)
  for i, name in ipairs(names) do
    check.eq(lines[#names + i], string.format("addresses %s: %s", name, lines[i]), name .. ": as getaddrinfo")
  end
  -- (In the order the system gives: the lines above are equal to its.)
  local function both(line, v4, v6)
    return line:find(v4, 1, true) ~= nil and line:find(v6, 1, true) ~= nil
  end
  check.truthy(both(lines[#names + 1], "192.0.2.10", "2001:db8::10"), "the DNS answered: " .. lines[#names + 1])
  check.truthy(both(lines[#names + 4], "192.0.2.77", "2001:db8::77"), "the hosts file answered: " .. lines[#names + 4])
  check.eq(lines[#names + 8], "addresses nothere.uvo.test: ", "NXDOMAIN: none")
  check.eq(lines[2 * #names + 1], "own: " .. (0xC000020A - (1 << 32)), "the search domain applied")
  check.eq(lines[2 * #names + 2], "connect: 0 12004", "a name nobody has ends the connect")
  os.remove(resolv)
end

function tests.a_dead_server_of_resolv_conf_stalls_nobody()
  local resolv = file("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
  local out = isolated(resolv, string.format("%s silent 53 >/dev/null && " ..
    "exec '%s' '%s' dead", PEER, uvo_host, support .. "names_system_client.lua"))
  local expected = {
    UVO_NameToAddress = "0", UVO_AddressToName = "[]", UVO_NameToMX = "-12012", UVO_StreamConnect = "0/12012",
  }
  local seen = 0
  for command, result, seconds, gap in out:gmatch("dead (%S+): (%S+) (%S+) (%S+)") do
    seen = seen + 1
    check.eq(result, expected[command], command .. ": result")
    check.truthy(tonumber(seconds) >= 0.95 and tonumber(seconds) < 1.6, command .. ": ends at resolv.conf's time-out, " .. seconds)
    check.truthy(tonumber(gap) <= 150, command .. ": the other process stalled " .. gap .. " ms")
  end
  check.eq(seen, 4, "every command ran:\n" .. out)
  os.remove(resolv)
end

-- The hosts file is read again once it changed.
function tests.hosts_file_changes_are_seen_at_once()
  local resolv = file("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
  local own = file("127.0.0.1 localhost\n192.0.2.78 both.test\n")
  local out = sh(string.format("unshare -mn sh -c \"ip link set lo up && mount --bind '%s' /etc/resolv.conf && " ..
    "mount --bind '%s' /etc/hosts && exec '%s' '%s' hosts '%s'\" 2>&1", resolv, own, uvo_host,
    support .. "names_system_client.lua", own))
  check.eq(out, string.format("before: %d\nafter: %d\n", 0xC000024E - (1 << 32), 0xC000024F - (1 << 32)),
    "the new address")
  os.remove(resolv)
  os.remove(own)
end

-- A hosts file that lists no localhost (Windows' lists none): UVO answers it
-- itself, without asking the DNS (here a server that never answers).
function tests.localhost_without_the_hosts_file()
  local resolv = file("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
  local own = file("192.0.2.78 both.test\n")
  local out = sh(string.format("unshare -mn sh -c \"ip link set lo up && mount --bind '%s' /etc/resolv.conf && " ..
    "mount --bind '%s' /etc/hosts && exec '%s' '%s' answers localhost LocalHost. both.test\" 2>&1", resolv, own,
    uvo_host, support .. "names_system_client.lua"))
  local want = "addresses localhost: ::1 127.0.0.1\naddresses LocalHost.: ::1 127.0.0.1\n" ..
    "addresses both.test: 192.0.2.78\n"
  check.eq(out:sub(1, #want), want, "loopback addresses, the hosts file's for the others")
  -- and back: the loopback addresses are named "localhost" at once, the
  -- hosts file's as it names them
  out = sh(string.format("unshare -mn sh -c \"ip link set lo up && mount --bind '%s' /etc/resolv.conf && " ..
    "mount --bind '%s' /etc/hosts && exec '%s' '%s' reverse 127.0.0.1 ::1 192.0.2.78\" 2>&1", resolv, own,
    uvo_host, support .. "names_system_client.lua"))
  check.eq(out, "name 127.0.0.1: localhost 0.0\nname ::1: localhost 0.0\nname 192.0.2.78: both.test 0.0\n",
    "reverse look-ups")
  os.remove(resolv)
  os.remove(own)
end

-- What these tests set up is the configuration of a POSIX system's resolver
-- (/etc/resolv.conf and /etc/hosts, bound over in a Linux namespace). The
-- Windows build reads Windows' own: its DNS servers from the adapters, no
-- time-out or attempts from any file, and the hosts file under the system
-- folder, which a Linux namespace leaves as it is.
local WINDOWS_READS_ITS_OWN = "the Windows build reads Windows' resolver settings and hosts file, " ..
  "not the /etc/resolv.conf and /etc/hosts bound in a Linux namespace (unshare -mn)"
check.run(tests, "system configuration tests", nil, {
  answers_as_the_system_resolver_gives_them = WINDOWS_READS_ITS_OWN,
  a_dead_server_of_resolv_conf_stalls_nobody = WINDOWS_READS_ITS_OWN,
  hosts_file_changes_are_seen_at_once = WINDOWS_READS_ITS_OWN,
  localhost_without_the_hosts_file = WINDOWS_READS_ITS_OWN,
})
os.remove(hosts)
