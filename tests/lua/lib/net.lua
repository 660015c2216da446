-- Loopback helpers shared by the network tests.
local net = {}

net.LOOPBACK = 0x7F000001

-- The local port of a stream (TCP or UDP).
function net.local_port(h)
  local _, _, _, port = UVO_StreamAddresses(h)
  return port & 0xFFFF
end

-- A loopback port nobody listens on right now (taken and given back at once).
function net.free_port()
  local l = UVO_StreamListen(0, 0, 0, 0, 0, 0, net.LOOPBACK, 0)
  local port = net.local_port(l)
  assert(UVO_StreamRelease(l, 0) == 0, "release of the probe listener")
  return port
end

-- A connected pair on loopback, both ends at 8: client handle, server handle.
function net.pair()
  local check = require "check"
  local port = net.free_port()
  local server = UVO_StreamListen(0, 0, port, 0, 0, 0, net.LOOPBACK, 0)
  check.truthy(server > 0, "listen on " .. port)
  local client = UVO_StreamConnect("127.0.0.1", port, 0, 0, 0, 0, 0)
  check.truthy(client > 0, "connect to " .. port)
  check.eq(UVO_StreamWaitState(client, 8, 5), 8, "client reaches 8")
  check.eq(UVO_StreamWaitState(server, 8, 5), 8, "server reaches 8")
  return client, server
end

-- The descriptors this process holds (Linux), leaving out listening TCP
-- sockets: a released listening stream's socket lingers in the listener
-- pool for a while, so that it comes and goes by the clock, not by what a
-- test leaked. Lua file handles left to the collector are closed first.
-- Also answers what the counted descriptors are, one per line.
function net.open_descriptors()
  collectgarbage("collect")
  local listening = {}
  for _, table_file in ipairs({ "/proc/net/tcp", "/proc/net/tcp6" }) do
    local f = io.open(table_file)
    if f then
      for line in f:lines() do
        local state, inode = line:match("^%s*%d+:%s+%S+%s+%S+%s+(%x%x)%s+%S+%s+%S+%s+%S+%s+%d+%s+%d+%s+(%d+)")
        if state == "0A" then listening[inode] = true end
      end
      f:close()
    end
  end
  local stat = assert(io.open("/proc/self/stat"))
  local pid = stat:read("a"):match("^(%d+)")
  stat:close()
  -- The listing's own pipe is left out too: both its ends may still be in
  -- this process while the child lists it (the parent closes its end of a
  -- pipe to a child after the fork).
  local p = assert(io.popen("echo \"own $(readlink /proc/$$/fd/1)\"; ls -l /proc/" .. pid .. "/fd"))
  local own = p:read("l"):match("^own (.*)$")
  local count, counted = 0, {}
  for line in p:lines() do
    local target = line:match("%-> (.*)$")
    if target and target ~= own then
      local inode = target:match("^socket:%[(%d+)%]$")
      if not (inode and listening[inode]) then
        count = count + 1
        counted[#counted + 1] = target
      end
    end
  end
  p:close()
  return count, table.concat(counted, "\n")
end

return net
