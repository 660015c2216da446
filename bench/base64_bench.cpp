// Base64 of a 64 MB text through the whole command path (the stand-in's
// marshalling, FourDPackex, the host conversions) beside coreutils base64 on
// the same bytes in the same run. Prints MB/s for each and UVO's ratio.
//
//   bench_base64 [megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/base64.h"
#include "bench_support.h"
#include "host.h"

namespace {


using uvo::bench::BestSeconds;

void Report(const char* what, double bytes, double uvoSeconds, double peerSeconds) {
  const double uvo = bytes / uvoSeconds / 1e6;
  const double peer = bytes / peerSeconds / 1e6;
  std::printf("%-8s UVO %8.1f MB/s   coreutils base64 %8.1f MB/s   ratio %.2f\n", what, uvo, peer, uvo / peer);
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
  const std::vector<uvo::sim::Value> encodeArguments = {uvo::sim::Value::Text(text), uvo::sim::Value::Int(1)};
  std::string encoded;
  const double uvoEncode = BestSeconds([&] { encoded = host.Call("UVO_EncodeBase64", encodeArguments).result.bytes; });
  const std::vector<uvo::sim::Value> decodeArguments = {uvo::sim::Value::Text(encoded)};
  std::string decoded;
  const double uvoDecode = BestSeconds([&] { decoded = host.Call("UVO_DecodeBase64", decodeArguments).result.bytes; });
  if (decoded != text) {
    std::fprintf(stderr, "round trip failed\n");
    return 1;
  }

  std::ofstream(plainPath, std::ios::binary) << text;
  std::ofstream(encodedPath, std::ios::binary) << encoded;
  const std::string encodeCommand = "base64 -w0 " + plainPath + " > /dev/null";
  const std::string decodeCommand = "base64 -d " + encodedPath + " > /dev/null";
  const double peerEncode = BestSeconds([&] {
    if (std::system(encodeCommand.c_str()) != 0) std::abort();
  });
  const double peerDecode = BestSeconds([&] {
    if (std::system(decodeCommand.c_str()) != 0) std::abort();
  });
  std::remove(plainPath.c_str());
  std::remove(encodedPath.c_str());

  // The byte-level codec alone, without the host's text conversions.
  std::string bytesOut;
  const double codecEncode = BestSeconds([&] { bytesOut = uvo::codecs::Base64Encode(text, true); });
  const double codecDecode = BestSeconds([&] { bytesOut = uvo::codecs::Base64Decode(encoded); });

  std::printf("Base64 of %zu MB of text (best of 3)\n", megabytes);
  std::printf("whole command path (stand-in marshalling, FourDPackex, host conversions):\n");
  Report("encode", static_cast<double>(size), uvoEncode, peerEncode);
  Report("decode", static_cast<double>(size), uvoDecode, peerDecode);
  std::printf("byte-level codec only:\n");
  Report("encode", static_cast<double>(size), codecEncode, peerEncode);
  Report("decode", static_cast<double>(size), codecDecode, peerDecode);
  return 0;
}
