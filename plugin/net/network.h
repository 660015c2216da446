// The network layer's part in the host's life-cycle events. The entry point
// calls these from its table of subsystems (entry/entry.cpp), in the order
// the events need.
#pragma once

namespace uvo::net {
// Init event: empty the stream table and the listener pool, zero the
// statistics, start the system's sockets, make the resolver's channel (the
// system's settings).
void ResetNetworkState();
// Deinit event: release every stream, destroy the resolver's channel (a
// look-up still in flight ends as failed), then the global network clean-up
// (the registered TLS layer's globals go and it is unregistered).
void ShutdownNetwork();
}  // namespace uvo::net
