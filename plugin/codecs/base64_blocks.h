// Base64's bulk work in blocks, with vector instructions where the processor
// has them (AVX2 on x86, chosen when first used) and nothing otherwise: the
// callers' own group-by-group code does whatever a block function leaves.
// Every intrinsic of the Base64 codecs lives behind these functions, so the
// rest of the codec is plain C++ and compiles for any target.
#pragma once

#include <cstddef>

namespace uvo::codecs::base64_blocks {

// Encodes whole blocks of 24 bytes from in (n bytes readable there) into 32
// characters each of the standard alphabet at out; returns the bytes used (a
// multiple of 24, 0 without vector instructions). A block is only taken
// while 4 bytes past it can be read too.
std::size_t Encode(const unsigned char* in, std::size_t n, char* out);

struct Decoded {
  std::size_t read = 0;     // characters used, a multiple of 32
  std::size_t written = 0;  // bytes written, 24 for every 32 characters
};

// Decodes whole blocks of 32 characters of the standard alphabet from in (n
// readable) into 24 bytes each at out (room bytes writable there), stopping
// before the first block that holds anything else ("=", CR, LF, invalid
// characters, which the caller's code then meets). A block's store is 32
// bytes wide, so a block is only taken while 32 bytes of room are left.
// out may be in itself (in place): each block is read before its bytes are
// stored, and they never reach a character not read yet.
Decoded Decode(const unsigned char* in, std::size_t n, char* out, std::size_t room);

// Whether the vector functions run (false on a processor without them, or
// while the portable code is forced).
bool Accelerated();

// Tests run the codecs with and without the vector code: true makes the
// functions above use nothing and return 0 until it is set back to false.
void ForcePortable(bool portable);

}  // namespace uvo::codecs::base64_blocks
