// Authenticated encryption of 64 MB and signatures per second through the
// entry point, against `openssl speed` on the same machine in the same run:
//   AES-256-GCM and ChaCha20-Poly1305 over a 64 MB BLOB in place
//     (UVO_AEADEncryptBLOB) vs `openssl speed -evp <cipher> -bytes 67108864`;
//   Ed25519 and ECDSA P-256 signatures of a 64-byte message
//     (UVO_SignBLOB, "EdDSA" and "ES256") vs `openssl speed ed25519` and
//     `openssl speed ecdsap256` (which signs a 20-byte digest it made
//     beforehand: UVO also hashes the message and writes r and s side by
//     side into a BLOB).
// Arrangement: FourDPackex in one host process, every argument prepared
// beforehand as a host text or BLOB; the best of several timed runs.
//
//   bench_keys [seconds]   how long each side runs (default 3)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench_support.h"
#include "entry/command_table.h"
#include "ratio_line.h"

namespace uvo::bench {
namespace {

std::int32_t Number(const char* name) {
  for (const auto& c : CommandTable()) {
    if (std::strcmp(c.name, name) == 0) return c.number;
  }
  std::fprintf(stderr, "no command %s\n", name);
  std::exit(2);
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&bytes[i], &v, 8);
  }
  return bytes;
}

// The numbers of the last "+F" line of `openssl speed -mr`, split at ":".
std::vector<std::string> SpeedLine(const std::string& arguments, const char* tag) {
  const std::string command = "openssl speed -mr " + arguments + " 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  std::vector<std::string> fields;
  if (p == nullptr) return fields;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    if (std::strncmp(line, tag, std::strlen(tag)) != 0) continue;
    fields.clear();
    std::string field;
    for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
      if (*c == ':') {
        fields.push_back(field);
        field.clear();
      } else {
        field += *c;
      }
    }
    fields.push_back(field);
  }
  pclose(p);
  return fields;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr std::size_t kAeadSize = 64u << 20;

// MB/s of UVO_AEADEncryptBLOB over the 64 MB BLOB, best of the runs in `seconds`.
double AeadRate(const char16_t* name, std::size_t keyLength, double seconds) {
  abi::HostText algorithm = Host().NewText(name);
  abi::HostHandle key = Host().NewHandle(RandomBytes(keyLength, 1));
  abi::HostHandle nonce = Host().NewHandle(RandomBytes(12, 2));
  abi::HostHandle aad = Host().NewHandle(RandomBytes(16, 3));
  abi::HostHandle data = Host().NewHandle(RandomBytes(kAeadSize, 4));
  abi::HostHandle tag = Host().NewHandle(std::string(16, '\0'));
  const std::int32_t command = Number("UVO_AEADEncryptBLOB");
  double best = 1e30;
  const double end = Now() + seconds;
  int runs = 0;
  do {
    const double start = Now();
    if (Entry(command, {&algorithm, &key, &nonce, &aad, &data, &tag}) != 0) std::abort();
    best = std::min(best, Now() - start);
    ++runs;
  } while (Now() < end || runs < 3);
  for (abi::HostHandle h : {key, nonce, aad, data, tag}) Host().DisposeHandle(h);
  Host().DisposeText(&algorithm);
  return kAeadSize / best / 1e6;
}

double OpenSslAeadRate(const char* cipher, double seconds) {
  const auto f = SpeedLine("-seconds " + std::to_string(static_cast<int>(seconds)) + " -bytes 67108864 -evp " + cipher,
                           "+F:");
  return f.size() >= 4 ? std::atof(f[3].c_str()) / 1e6 : 0;
}

// Signatures per second of UVO_SignBLOB, best of five slices of `seconds`.
double SignRate(const char16_t* type, const char16_t* scheme, double seconds) {
  abi::HostText typeText = Host().NewText(type);
  std::int32_t bits = 0;
  const auto key = static_cast<std::int32_t>(Entry(Number("UVO_KeyGenerate"), {&typeText, &bits}));
  if (key <= 0) std::abort();
  abi::HostText algorithm = Host().NewText(scheme);
  abi::HostHandle message = Host().NewHandle(RandomBytes(64, 5));
  abi::HostHandle signature = Host().NewHandle(std::string());
  const std::int32_t command = Number("UVO_SignBLOB");
  std::int32_t id = key;
  double best = 0;
  for (int slice = 0; slice < 5; ++slice) {
    long count = 0;
    const double start = Now();
    double now = start;
    while (now - start < seconds / 5) {
      for (int i = 0; i < 64; ++i) {
        if (Entry(command, {&id, &algorithm, &message, &signature}) != 0) std::abort();
      }
      count += 64;
      now = Now();
    }
    best = std::max(best, count / (now - start));
  }
  Entry(Number("UVO_KeyFree"), {&id});
  Host().DisposeHandle(message);
  Host().DisposeHandle(signature);
  Host().DisposeText(&algorithm);
  Host().DisposeText(&typeText);
  return best;
}

}  // namespace
}  // namespace uvo::bench

int main(int argc, char** argv) {
  using namespace uvo::bench;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  struct Aead {
    const char* label;
    const char16_t* name;
    std::size_t key;
    const char* openssl;
  };
  for (const Aead& a : {Aead{"AES-256-GCM", u"AES-256-GCM", 32, "aes-256-gcm"},
                        Aead{"ChaCha20-Poly1305", u"ChaCha20-Poly1305", 32, "chacha20-poly1305"}}) {
    const double mine = AeadRate(a.name, a.key, seconds);
    const double peer = OpenSslAeadRate(a.openssl, seconds);
    std::printf("%-18s 64 MB in place   UVO %8.0f MB/s   openssl speed -evp %8.0f MB/s   ratio %.2f\n", a.label, mine,
                peer, peer > 0 ? mine / peer : 0);
    if (peer > 0) {
      PrintRatioLine(std::string("keys: ") + a.label + " encrypt, 64 MB", "entry point, BLOB in place",
                     std::string("openssl speed -evp ") + a.openssl, mine / peer);
    }
  }
  struct Signer {
    const char* label;
    const char16_t* type;
    const char16_t* scheme;
    const char* openssl;
    const char* tag;
    int field;
  };
  for (const Signer& s : {Signer{"Ed25519", u"Ed25519", u"EdDSA", "ed25519", "+F6:", 4},
                          Signer{"ECDSA P-256", u"P-256", u"ES256", "ecdsap256", "+F4:", 3}}) {
    const double mine = SignRate(s.type, s.scheme, seconds);
    const auto f = SpeedLine("-seconds " + std::to_string(static_cast<int>(seconds)) + " " + s.openssl, s.tag);
    const double peer = static_cast<int>(f.size()) > s.field ? std::atof(f[s.field].c_str()) : 0;
    std::printf("%-18s signatures/s     UVO %8.0f        openssl speed %-8s %8.0f        ratio %.2f\n", s.label, mine,
                s.openssl, peer, peer > 0 ? mine / peer : 0);
    if (peer > 0) {
      PrintRatioLine(std::string("keys: ") + s.label + " signatures per second", "entry point, 64-byte BLOB",
                     std::string("openssl speed ") + s.openssl, mine / peer);
    }
  }
  std::printf("arrangement: FourDPackex, one host process, arguments prepared as host texts and BLOBs\n");
  return 0;
}
