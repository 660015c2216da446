-- Name resolution beside Python's socket.getaddrinfo (the system's resolver,
-- glibc) in the same run, on the same names:
--   * 1000 names of the hosts file (of 1000 names);
--   * 1000 names served by dnsmasq, the DNS server of resolv.conf (a hosts
--     file of one line);
--   * connects by name (dnsmasq's name) to a loopback listener.
-- (run: build/normal/bin/uvo-host bench/names_bench.lua [names [connects]])
-- It runs itself again inside a private mount and network namespace
-- (unshare -mn, as root) whose resolv.conf and hosts file are its own, so
-- that both resolvers read the same configuration and the machine's files
-- are untouched. Figures are best of three passes.
local NAMES = tonumber(arg[1] or "1000")
local CONNECTS = tonumber(arg[2] or "300")
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
local PEER = "/usr/bin/python3 '" .. here .. "../tests/support/dns_peer.py'"

local function sh(command)
  local p = assert(io.popen(command))
  local out = p:read("a")
  p:close()
  return out
end

local PHASE = os.getenv("UVO_NAMES_BENCH_INSIDE")
if PHASE == nil then
  -- The hosts-file names with a hosts file of 1000 names; the DNS names and
  -- the connects with a hosts file of one line, as most machines have (the
  -- system's resolver reads the whole file before it asks the DNS).
  local function hosts_file(count)
    local path = os.tmpname()
    local f = assert(io.open(path, "w"))
    f:write("127.0.0.1 localhost\n")
    for i = 0, count - 1 do f:write(string.format("127.2.%d.%d h%d.hosts.test\n", i // 256, i % 256, i)) end
    f:close()
    return path
  end
  local resolv = os.tmpname()
  local f = assert(io.open(resolv, "w"))
  f:write("nameserver 127.0.0.1\n")
  f:close()
  local self = debug.getinfo(1, "S").source:sub(2)
  for _, phase in ipairs({ "hosts", "dns" }) do
    local hosts = hosts_file(phase == "hosts" and NAMES or 0)
    local out = sh(string.format("unshare -mn sh -c \"ip link set lo up && mount --bind '%s' /etc/resolv.conf && " ..
      "mount --bind '%s' /etc/hosts && %s dnsmasq 53 >/dev/null && UVO_NAMES_BENCH_INSIDE=%s exec '%s' '%s' %d %d\" 2>&1",
      resolv, hosts, PEER, phase, (uvo.plugin:match("^(.*/)") or "./") .. "uvo-host", self, NAMES, CONNECTS))
    io.write(out)
    os.remove(hosts)
  end
  os.remove(resolv)
  return
end

print("load average: " .. sh("cat /proc/loadavg"):match("^(%S+ %S+ %S+)") .. ", cores: " .. sh("nproc"):match("%d+"))

local function best(f)
  local t = math.huge
  for _ = 1, 3 do
    local t0 = uvo.now()
    f()
    t = math.min(t, uvo.now() - t0)
  end
  return t
end

-- Python's time for the same work, best of three, in seconds.
local function python(code)
  return tonumber(sh("/usr/bin/python3 -c '" .. code .. "'"))
end

local function names(pattern)
  local list = {}
  for i = 0, NAMES - 1 do list[#list + 1] = string.format(pattern, i) end
  return list
end

local function lookups(label, pattern)
  local list = names(pattern)
  local array = uvo.text_array {}
  local uvo_time = best(function()
    for _, name in ipairs(list) do
      local n = UVO_NameToAddresses(name, array, 0)
      assert(n >= 1, name)
    end
  end)
  local peer_time = python(string.format([[
import socket, time
names = ["%s" %% i for i in range(%d)]
best = 1e9
for _ in range(3):
    t0 = time.monotonic()
    for n in names:
        assert socket.getaddrinfo(n, None, socket.AF_UNSPEC, socket.SOCK_STREAM)
    best = min(best, time.monotonic() - t0)
print(best)
]], pattern, NAMES))
  print(string.format("%s: UVO %.1f us, getaddrinfo %.1f us a name", label, uvo_time / NAMES * 1e6,
    peer_time / NAMES * 1e6))
  print(string.format("RATIO\tnames: %d %s\tUVO_NameToAddresses, both families\tPython socket.getaddrinfo\t%.2f",
    NAMES, label, peer_time / uvo_time))
end

if PHASE == "hosts" then
  lookups("hosts-file names", "h%d.hosts.test")
  return
end
lookups("names from dnsmasq", "n%d.uvo.test")

-- Connects by name to a listener that accepts and closes (Python's).
local server = io.popen(string.format([[/usr/bin/python3 -c '
import socket, sys, threading
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(512)
import os
print(s.getsockname()[1], os.getpid(), flush=True)
def run():
    while True:
        c, _ = s.accept()
        c.close()
threading.Thread(target=run, daemon=True).start()
threading.Event().wait(600)
' & ]]))
local port, server_pid = server:read("l"):match("(%d+) (%d+)")
port = tonumber(port)
local uvo_connect = best(function()
  for _ = 1, CONNECTS do
    local h = UVO_StreamConnect("loop.uvo.test", port, 0, 0, 0, 0, 0)
    assert(UVO_StreamWaitState(h, 8, 5) >= 8)
    UVO_StreamRelease(h, -1)
  end
end)
local peer_connect = python(string.format([[
import socket, time
best = 1e9
for _ in range(3):
    t0 = time.monotonic()
    for _ in range(%d):
        socket.create_connection(("loop.uvo.test", %d)).close()
    best = min(best, time.monotonic() - t0)
print(best)
]], CONNECTS, port))
os.execute("kill " .. server_pid)
server:close()
print(string.format("connect by name: UVO %.1f us, Python %.1f us a connect", uvo_connect / CONNECTS * 1e6,
  peer_connect / CONNECTS * 1e6))
print(string.format("RATIO\tnames: %d connects by name to a loopback listener\tUVO_StreamConnect, wait for 8\t" ..
  "Python socket.create_connection\t%.2f", CONNECTS, peer_connect / uvo_connect))
