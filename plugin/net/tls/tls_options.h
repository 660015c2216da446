// How the flags of UVO_StreamConnect and UVO_StreamListen become OpenSSL
// protocol options. One table, read by clients and servers alike.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace uvo::tls {

// Flag bits of listen that choose the server certificate by the name the
// client asks for; 0x200000 also makes an unknown name fatal.
inline constexpr std::int32_t kSelectByHostName = 0x100000;
inline constexpr std::int32_t kUnknownHostNameFatal = 0x200000;

// Every context starts from these.
inline constexpr std::uint64_t kBaseOptions = SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT;
// The options the flags decide about: those not chosen are cleared, so that a
// context (also a shared one from the certificate table) carries exactly the
// chosen restrictions.
inline constexpr std::uint64_t kDecidedOptions = SSL_OP_ALL | SSL_OP_LEGACY_SERVER_CONNECT | SSL_OP_NO_SSLv3 |
                                                 SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 |
                                                 SSL_OP_NO_TLSv1_3;

// The options the flags ask for (kBaseOptions included).
std::uint64_t OptionsForFlags(std::int32_t flags);

// Sets exactly OptionsForFlags(flags) among kDecidedOptions on the context.
void ApplyFlagOptions(SSL_CTX* context, std::int32_t flags);

}  // namespace uvo::tls
