// What the subsystems do on the host's life-cycle events. The entry point
// calls each hook that is part of the build, in the order the events need.
#pragma once

namespace uvo::net {
// Init event: empty the stream table and the listener pool, zero the statistics.
[[gnu::weak]] void ResetNetworkState();
// Deinit event: release every stream, then the global network clean-up.
[[gnu::weak]] void ShutdownNetwork();
}  // namespace uvo::net

namespace uvo::tls {
// Init event, after OpenSSL's TLS library is initialised: add entropy to its
// random generator.
[[gnu::weak]] void SeedRandom();
}  // namespace uvo::tls
