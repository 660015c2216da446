// Base64 of a 64 MB text beside coreutils base64 on the same bytes in the
// same run. Prints MB/s for each and UVO's ratio, for two arrangements:
//  - the entry point: FourDPackex called with its argument already a host
//    text, as 4D calls it (the stand-in's turning the benchmark's UTF-8 into
//    that text, and the result back, is outside the timing); the share of
//    that time spent inside host call-backs is printed beside it;
//  - the byte-level codec alone, without any host conversion.
//
//   bench_base64 [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/base64.h"
#include "bench_support.h"
#include "ratio_line.h"
#include "host.h"
#include "system.h"

namespace {

using uvo::bench::BestSeconds;
namespace abi = uvo::abi;

void Report(const char* what, const char* arrangement, double bytes, double uvoSeconds, double peerSeconds) {
  const double uvo = bytes / uvoSeconds / 1e6;
  const double peer = bytes / peerSeconds / 1e6;
  std::printf("  %-8s UVO %8.1f MB/s   coreutils base64 %8.1f MB/s   ratio %.2f\n", what, uvo, peer, uvo / peer);
  uvo::bench::PrintRatioLine(std::string("base64 text ") + what, arrangement, "coreutils base64", uvo / peer);
}

// FourDPackex on a prepared host text; only the call is timed. The result
// text comes back in *result (UTF-8).
double TimeEntry(uvo::sim::Host& host, std::int32_t command, const std::u16string& input, std::int32_t option,
                 std::string* result, int repeats = 3) {
  abi::HostText text = host.NewText(input);
  void* parameters[2] = {&text, &option};
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    abi::HostText out = host.NewText(u"");
    abi::HostText* address = &out;
    std::int64_t slot;
    std::memcpy(&slot, &address, sizeof address);
    const auto start = std::chrono::steady_clock::now();
    host.Entry(command, parameters, &slot);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result != nullptr) *result = uvo::sim::Utf16ToUtf8(std::u16string_view(out.units, static_cast<std::size_t>(out.length)));
    host.DisposeText(&out);
  }
  host.DisposeText(&text);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t size = megabytes * 1000 * 1000;
  std::mt19937 random(42);
  std::string text(size, ' ');
  for (char& c : text) c = static_cast<char>('!' + random() % 94);

  const std::string dir = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const std::string plainPath = dir + "/uvo-bench-base64.txt";
  const std::string encodedPath = dir + "/uvo-bench-base64.b64";

  uvo::sim::Host host(UVO_PLUGIN_PATH);
  const std::int32_t encodeNumber = host.Commands().Find("UVO_EncodeBase64")->number;
  const std::int32_t decodeNumber = host.Commands().Find("UVO_DecodeBase64")->number;
  const std::u16string text16 = uvo::sim::Utf8ToUtf16(text);
  std::string encoded, decoded;
  const double uvoEncode = TimeEntry(host, encodeNumber, text16, 1, &encoded);
  const std::u16string encoded16 = uvo::sim::Utf8ToUtf16(encoded);
  const double uvoDecode = TimeEntry(host, decodeNumber, encoded16, 0, &decoded);
  if (decoded != text || encoded != uvo::codecs::Base64Encode(text, true)) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }
  const auto encodeShare = uvo::bench::MeasureHostShare([&] { TimeEntry(host, encodeNumber, text16, 1, nullptr, 1); });
  const auto decodeShare = uvo::bench::MeasureHostShare([&] { TimeEntry(host, decodeNumber, encoded16, 0, nullptr, 1); });

  std::ofstream(plainPath, std::ios::binary) << text;
  std::ofstream(encodedPath, std::ios::binary) << encoded;
  const std::string encodeCommand = "base64 -w0 " + plainPath + " > /dev/null";
  const std::string decodeCommand = "base64 -d " + encodedPath + " > /dev/null";
  const double peerEncode = BestSeconds([&] {
    if (uvo::sim::system::RunShell(encodeCommand) != 0) std::abort();
  });
  const double peerDecode = BestSeconds([&] {
    if (uvo::sim::system::RunShell(decodeCommand) != 0) std::abort();
  });
  std::remove(plainPath.c_str());
  std::remove(encodedPath.c_str());

  // The byte-level codec alone, without the host's text conversions.
  std::string bytesOut;
  const double codecEncode = BestSeconds([&] { bytesOut = uvo::codecs::Base64Encode(text, true); });
  const double codecDecode = BestSeconds([&] { bytesOut = uvo::codecs::Base64Decode(encoded); });

  const char* peer = "coreutils base64 -w0 / base64 -d on the same bytes, file to /dev/null, process start included";
  std::printf("Base64 of %zu MB of text (best of 3)\n", megabytes);
  uvo::bench::PrintArrangement("UVO_EncodeBase64 / UVO_DecodeBase64",
                               "entry point (FourDPackex on a prepared host text, one host process)", peer);
  Report("encode", "entry point", static_cast<double>(size), uvoEncode, peerEncode);
  Report("decode", "entry point", static_cast<double>(size), uvoDecode, peerDecode);
  uvo::bench::PrintHostShare("encode", encodeShare);
  uvo::bench::PrintHostShare("decode", decodeShare);
  uvo::bench::PrintArrangement("Base64Encode / Base64Decode", "byte-level codec (no host)", peer);
  Report("encode", "byte-level codec", static_cast<double>(size), codecEncode, peerEncode);
  Report("decode", "byte-level codec", static_cast<double>(size), codecDecode, peerDecode);
  return 0;
}
