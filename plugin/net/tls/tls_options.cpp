#include "net/tls/tls_options.h"

#include <array>

namespace uvo::tls {
namespace {

// A flag bit, the options it adds, and the bits that must be clear for it to
// count (0x4000 and 0x2000 are weaker forms of 0x8000).
struct FlagOption {
  std::int32_t bit;
  std::uint64_t options;
  std::int32_t onlyWithout;
};

constexpr std::array<FlagOption, 7> kFlagOptions{{
    {0x8000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1, 0},
    {0x4000, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1, 0x8000},
    {0x2000, SSL_OP_NO_SSLv3, 0x8000 | 0x4000},
    {0x10000, SSL_OP_NO_TLSv1_2, 0},
    {0x20000, SSL_OP_NO_TLSv1_3, 0},
    {0x40000, SSL_OP_NO_TLSv1, 0},
    {0x80000, SSL_OP_NO_TLSv1_2, 0},
}};

}  // namespace

std::uint64_t OptionsForFlags(std::int32_t flags) {
  std::uint64_t options = kBaseOptions;
  for (const FlagOption& entry : kFlagOptions) {
    if ((flags & entry.bit) != 0 && (flags & entry.onlyWithout) == 0) options |= entry.options;
  }
  return options;
}

void ApplyFlagOptions(SSL_CTX* context, std::int32_t flags) {
  const std::uint64_t options = OptionsForFlags(flags);
  SSL_CTX_set_options(context, options);
  SSL_CTX_clear_options(context, kDecidedOptions & ~options);
}

}  // namespace uvo::tls
