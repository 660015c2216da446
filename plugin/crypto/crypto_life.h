// The crypto layer's part in the host's life-cycle events (called from the
// entry point's table of subsystems, entry/entry.cpp).
#pragma once

namespace uvo::crypto {
// Deinit event: free every key of the key table (their private numbers are
// cleared as OpenSSL frees them).
void ForgetKeys();
}  // namespace uvo::crypto
