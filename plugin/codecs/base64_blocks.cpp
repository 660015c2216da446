#include "codecs/base64_blocks.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define UVO_BASE64_AVX2 1
#endif

namespace uvo::codecs::base64_blocks {
namespace {

std::atomic<bool> g_portable{false};

#ifdef UVO_BASE64_AVX2

// The method of Muła and Lemire ("Faster Base64 Encoding and Decoding Using
// AVX2 Instructions", 2018): 24 bytes spread to 32 six-bit values with one
// shuffle and two multiplications, the values turned into characters by the
// offset of their range; decoding classifies each character by its two
// nibbles (one look-up each, a character is valid when the two classes
// share no bit) and packs the values back with two multiply-adds.

__attribute__((target("avx2"))) std::size_t EncodeAvx2(const unsigned char* in, std::size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Added to a value of each range: A-Z, a-z, 0-9, "+", "/" (indices made below).
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24) {
    // Bytes 0-11 in the low lane, 12-23 in the high one.
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                         _mm256_set1_epi32(0x04000040));
    const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                         _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(a, b);
    // 0-25 -> 13, 26-51 -> 0, 52-61 -> 1..10, 62 -> 11, 63 -> 12.
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                     _mm256_set1_epi8(13)));
    v = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    out += 32;
  }
  return i;
}

__attribute__((target("avx2"))) Decoded DecodeAvx2(const unsigned char* in, std::size_t n, char* out,
                                                   std::size_t room) {
  // Classes by low and by high nibble; a character is in the alphabet when
  // its two classes have no bit in common.
  const __m256i lowClasses = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                              0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                              0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highClasses = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10,
                                               0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08,
                                               0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Added to a character to give its value, by high nibble ("/" apart).
  const __m256i shifts = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  Decoded done;
  while (done.read + 32 <= n && done.written + 32 <= room) {
    const __m256i chars = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done.read));
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(chars, 4), slash);
    const __m256i lowNibbles = _mm256_and_si256(chars, slash);
    const __m256i high = _mm256_shuffle_epi8(highClasses, highNibbles);
    const __m256i low = _mm256_shuffle_epi8(lowClasses, lowNibbles);
    if (!_mm256_testz_si256(low, high)) break;
    const __m256i isSlash = _mm256_cmpeq_epi8(chars, slash);
    const __m256i values =
        _mm256_add_epi8(chars, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(isSlash, highNibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done.written), bytes);
    done.read += 32;
    done.written += 24;
  }
  return done;
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

#endif

}  // namespace

bool Accelerated() {
#ifdef UVO_BASE64_AVX2
  return HasAvx2() && !g_portable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

void ForcePortable(bool portable) { g_portable.store(portable, std::memory_order_relaxed); }

std::size_t Encode(const unsigned char* in, std::size_t n, char* out) {
#ifdef UVO_BASE64_AVX2
  if (n >= 28 && Accelerated()) return EncodeAvx2(in, n, out);
#endif
  (void)in, (void)n, (void)out;
  return 0;
}

Decoded Decode(const unsigned char* in, std::size_t n, char* out, std::size_t room) {
#ifdef UVO_BASE64_AVX2
  if (n >= 32 && Accelerated()) return DecodeAvx2(in, n, out, room);
#endif
  (void)in, (void)n, (void)out, (void)room;
  return {};
}

}  // namespace uvo::codecs::base64_blocks
