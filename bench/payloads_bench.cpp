// The BLOB payload commands beside well-known peers on the same bytes, in
// the same run, as ratios (UVO's rate over the peer's):
//  - UVO_EncodeBase64BLOB / UVO_DecodeBase64BLOB on 64 MB of random bytes
//    against coreutils base64 (-w0 / -d, file to /dev/null), and against
//    modp_b64 (libmodpbase64, the fastest Base64 library in Debian) in this
//    process, into an output buffer it keeps between runs (its best case:
//    no fresh pages), and into one allocated for the run as a caller of
//    the library would; the byte-level codec beside modp_b64 too;
//  - SHA-256 of a 256 MB BLOB (UVO_DigestOpen 256, UVO_DigestAddBLOB,
//    UVO_DigestClose) against openssl dgst -sha256;
//  - UVO_CompressBLOB, gzip at level 6, on 64 MB of text against Python's
//    zlib.compress(data, 6, wbits=31), timed inside Python.
// Arrangement: the entry point (FourDPackex) in one host process, each BLOB
// prepared as a host handle beforehand. The peers' process start-up, timed
// on an empty file, is taken off.
//
//   bench_payloads [megabytes]
#include <modp_b64.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "codecs/base64.h"
#include "bench_support.h"
#include "ratio_line.h"

namespace uvo::bench {
namespace {

const std::string kDir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Seconds one run of a BLOB-rewriting command takes on a fresh copy of
// `input`, best of three; *output gets the BLOB's bytes afterwards.
double TimeBlobCommand(std::int32_t command, const std::string& input, std::int32_t a, std::int32_t b,
                       std::string* output) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    abi::HostHandle blob = Host().NewHandle(input);
    std::int32_t first = a, second = b, out = 0;
    const double seconds = BestSeconds([&] { Entry(command, {&blob, &first, &second, &out}); }, 1);
    best = std::min(best, seconds);
    if (output != nullptr) *output = Host().HandleBytes(blob);
    Host().DisposeHandle(blob);
  }
  return best;
}

// A peer command's seconds on the file minus its seconds on an empty file.
double PeerSeconds(const std::string& command, const std::string& file, const std::string& empty) {
  return TimeCommand(command + " '" + file + "'") - TimeCommand(command + " '" + empty + "'");
}

void Report(const char* what, double bytes, double uvoSeconds, double peerSeconds, const char* peer) {
  const double uvo = bytes / uvoSeconds / 1e6, other = bytes / peerSeconds / 1e6;
  std::printf("  %-22s UVO %8.1f MB/s   %-28s %8.1f MB/s   ratio %.2f\n", what, uvo, peer, other, uvo / other);
  PrintRatioLine(std::string("payloads: ") + what, "entry point, BLOB", peer, uvo / other);
}

}  // namespace
}  // namespace uvo::bench

int main(int argc, char** argv) {
  using namespace uvo::bench;
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t size = megabytes * 1000 * 1000;
  std::mt19937_64 random(20);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(&bytes[i], &v, 8);
  }
  const std::string empty = kDir + "/uvo-bench-payloads.empty";
  const std::string plain = kDir + "/uvo-bench-payloads.bin";
  const std::string encodedFile = kDir + "/uvo-bench-payloads.b64";
  WriteFile(empty, "");
  WriteFile(plain, bytes);

  std::printf("Payload commands, %zu MB (best of 3)\n", megabytes);
  std::printf("  arrangement: entry point (FourDPackex, BLOB prepared as a host handle), one host process\n"
              "  peers: on the same bytes in a file, start-up (timed on an empty file) taken off\n");

  std::string encoded, decoded;
  const double encode = TimeBlobCommand(108, bytes, 1, 0, &encoded);
  const double decode = TimeBlobCommand(109, encoded, 0, 0, &decoded);
  if (decoded != bytes) {
    std::fprintf(stderr, "Base64 round trip failed\n");
    return 1;
  }
  WriteFile(encodedFile, encoded);
  Report("Base64 encode", static_cast<double>(size), encode, PeerSeconds("base64 -w0", plain, empty),
         "coreutils base64 -w0");
  Report("Base64 decode", static_cast<double>(size), decode, PeerSeconds("base64 -d", encodedFile, empty),
         "coreutils base64 -d");
  {
    // modp_b64 on the same bytes, in this process.
    std::string kept(modp_b64_encode_len(size), '\0'), keptBytes(modp_b64_decode_len(encoded.size()), '\0');
    std::size_t encodedLength = 0, decodedLength = 0;
    const double modpEncode = BestSeconds([&] { encodedLength = modp_b64_encode(kept.data(), bytes.data(), size); });
    const double modpDecode =
        BestSeconds([&] { decodedLength = modp_b64_decode(keptBytes.data(), encoded.data(), encoded.size()); });
    if (std::string_view(kept.data(), encodedLength) != encoded ||
        std::string_view(keptBytes.data(), decodedLength) != bytes) {
      std::fprintf(stderr, "modp_b64 disagrees\n");
      return 1;
    }
    const double modpEncodeFresh = BestSeconds([&] {
      std::unique_ptr<char[]> out(new char[modp_b64_encode_len(size)]);
      encodedLength = modp_b64_encode(out.get(), bytes.data(), size);
    });
    const double modpDecodeFresh = BestSeconds([&] {
      std::unique_ptr<char[]> out(new char[modp_b64_decode_len(encoded.size())]);
      decodedLength = modp_b64_decode(out.get(), encoded.data(), encoded.size());
    });
    Report("Base64 encode", static_cast<double>(size), encode, modpEncode, "modp_b64, kept buffer");
    Report("Base64 decode", static_cast<double>(size), decode, modpDecode, "modp_b64, kept buffer");
    Report("Base64 encode", static_cast<double>(size), encode, modpEncodeFresh, "modp_b64, buffer per run");
    Report("Base64 decode", static_cast<double>(size), decode, modpDecodeFresh, "modp_b64, buffer per run");
    // The byte-level codec into a buffer it keeps, as modp_b64's first rows.
    std::string out;
    const double codecEncode = BestSeconds([&] {
      out.clear();
      uvo::codecs::Base64BytesEncoder encoder(uvo::codecs::kBase64Pad);
      encoder.Feed(bytes, out);
      encoder.Finish(out);
    });
    std::string back;
    back.reserve(size + 64);
    const double codecDecode = BestSeconds([&] { back.clear(); uvo::codecs::Base64DecodeBytes(encoded, 0, back); });
    if (back != bytes) return 1;
    const auto codecRow = [&](const char* what, double uvoSeconds, double peerSeconds) {
      const double uvo = size / uvoSeconds / 1e6, other = size / peerSeconds / 1e6;
      std::printf("  %-22s UVO %8.1f MB/s   %-28s %8.1f MB/s   ratio %.2f (byte-level codec)\n", what, uvo,
                  "modp_b64, kept buffer", other, uvo / other);
      PrintRatioLine(std::string("payloads: ") + what, "byte-level codec", "modp_b64, kept buffer", uvo / other);
    };
    codecRow("Base64 encode", codecEncode, modpEncode);
    codecRow("Base64 decode", codecDecode, modpDecode);
  }

  // SHA-256 over four times the bytes.
  std::string big;
  for (int i = 0; i < 4; ++i) big += bytes;
  WriteFile(plain, big);
  uvo::abi::HostHandle blob = Host().NewHandle(big);
  const double sha = BestSeconds([&] { DigestOfBlob(256, blob); });
  Host().DisposeHandle(blob);
  big.clear();
  big.shrink_to_fit();
  Report("SHA-256", 4.0 * static_cast<double>(size), sha, PeerSeconds("openssl dgst -sha256", plain, empty),
         "openssl dgst -sha256");

  // gzip at level 6 of text that compresses as text does.
  std::string text;
  std::uint32_t x = 1;
  while (text.size() < size) {
    x = x * 1103515245 + 12345;
    text += "word" + std::to_string((x >> 16) % 5000) + ((x >> 8) % 9 == 0 ? "\n" : " ");
  }
  text.resize(size);
  WriteFile(plain, text);
  std::string packed;
  const double gzip = TimeBlobCommand(113, text, 0, 6, &packed);
  const std::string script = kDir + "/uvo-bench-payloads.py";
  WriteFile(script,
            "import sys, time, zlib\n"
            "d = open(sys.argv[1], 'rb').read()\n"
            "best = 1e300\n"
            "for _ in range(3):\n"
            "    t = time.perf_counter(); out = zlib.compress(d, 6, wbits=31); best = min(best, time.perf_counter() - t)\n"
            "print(best, len(out))\n");
  FILE* p = popen(("python3 '" + script + "' '" + plain + "'").c_str(), "r");
  double pythonSeconds = 0;
  std::size_t pythonSize = 0;
  if (p == nullptr || std::fscanf(p, "%lf %zu", &pythonSeconds, &pythonSize) != 2) return 1;
  pclose(p);
  Report("gzip level 6", static_cast<double>(size), gzip, pythonSeconds, "Python zlib.compress");
  std::printf("  gzip sizes: UVO %zu bytes, Python %zu bytes\n", packed.size(), pythonSize);
  for (const auto& f : {empty, plain, encodedFile, script}) std::remove(f.c_str());
  TheHost().reset();
  return 0;
}
