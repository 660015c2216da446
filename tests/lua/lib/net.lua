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

return net
