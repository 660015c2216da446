// The TLS key log, for debugging with Wireshark: while a file is named
// (UVO_TLSKeyLog), the secrets of every TLS handshake, client or server,
// are appended to it in the NSS key log format, one line each
// ("CLIENT_RANDOM ...", "CLIENT_HANDSHAKE_TRAFFIC_SECRET ..."). Off until
// a file is named. Whoever can read the file can read the traffic of those
// sessions: a missing file is made readable by its owner only (0600; on
// Windows an access list of the current user alone, files.h), and the log
// stops with an empty name and at unload.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string_view>

namespace uvo::tls {

// Opens the file (appending) or, for an empty path, stops the log: 0 or
// the system's error number (the log is stopped then).
std::int32_t SetKeyLog(std::u16string_view path);
// Every context gets the call-back; it writes only while a file is open.
void InstallKeyLog(SSL_CTX* context);
void StopKeyLog();

}  // namespace uvo::tls
