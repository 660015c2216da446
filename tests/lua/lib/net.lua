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

return net
