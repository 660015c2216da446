// HMAC-SHA256 of 64-byte messages under a 32-byte key, one call each,
// through the one-call commands, against Python's hmac.digest on the same
// key and message in the same run (as ratios, UVO's calls per second over
// Python's):
//  - UVO_HMACToBLOB (the HMAC's bytes into a BLOB) against
//    hmac.digest(key, msg, "sha256");
//  - UVO_HMAC in hexadecimal against hmac.digest(...).hex().
// Arrangement: the entry point (FourDPackex) in one host process, the key,
// the message and the result BLOB prepared as host handles beforehand (as a
// 4D method holds them in variables); the best of five rounds each. Python
// is timed with timeit inside one process, so its start-up is not counted.
//
//   bench_hmac [calls per round]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "bench_support.h"
#include "ratio_line.h"

namespace uvo::bench {
namespace {

std::int32_t NumberOf(const char* name) {
  const sim::CommandDesc* command = Host().Commands().Find(name);
  if (command == nullptr) {
    std::fprintf(stderr, "%s is not in UVO.json\n", name);
    std::exit(1);
  }
  return command->number;
}

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Seconds per call of Python's expression, best of five rounds of `calls`.
double PythonSecondsPerCall(const std::string& key, const std::string& message, const char* expression, int calls) {
  const std::string command = "/usr/bin/python3 -c \"import timeit; print(min(timeit.repeat(\\\"" +
                              std::string(expression) + "\\\", setup=\\\"from hmac import digest; key = bytes.fromhex('" +
                              Hex(key) + "'); msg = bytes.fromhex('" + Hex(message) + "')\\\", number=" +
                              std::to_string(calls) + ", repeat=5)) / " + std::to_string(calls) + ")\"";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  pclose(pipe);
  return seconds;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Report(const char* what, double uvoSeconds, double peerSeconds, const char* peer) {
  const double uvo = 1 / uvoSeconds, other = 1 / peerSeconds;
  std::printf("  %-34s UVO %9.0f calls/s (%.0f ns)   %-32s %9.0f calls/s (%.0f ns)   ratio %.2f\n", what, uvo,
              uvoSeconds * 1e9, peer, other, peerSeconds * 1e9, uvo / other);
  PrintRatioLine(std::string("hmac: ") + what, "entry point, one host process", peer, uvo / other);
}

}  // namespace
}  // namespace uvo::bench

int main(int argc, char** argv) {
  using namespace uvo::bench;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 200000;
  std::string key(32, '\0'), message(64, '\0');
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 7 + 1);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 13 + 5);

  const std::int32_t toBlob = NumberOf("UVO_HMACToBLOB");
  const std::int32_t toText = NumberOf("UVO_HMAC");
  uvo::abi::HostHandle keyHandle = Host().NewHandle(key);
  uvo::abi::HostHandle messageHandle = Host().NewHandle(message);
  uvo::abi::HostHandle result = Host().NewHandle("");
  uvo::abi::HostText noText = Host().NewText(u"");
  std::int32_t algorithm = 256, utf8 = 0, form = 0;

  // The bytes and the hexadecimal the commands give, checked against Python's once.
  Entry(toBlob, {&algorithm, &keyHandle, &messageHandle, &noText, &utf8, &result});
  const std::string expected = Hex(Host().HandleBytes(result));
  const std::string python = [&] {
    const std::string command = "/usr/bin/python3 -c \"import hmac; print(hmac.digest(bytes.fromhex('" + Hex(key) +
                                "'), bytes.fromhex('" + Hex(message) + "'), 'sha256').hex())\"";
    FILE* pipe = popen(command.c_str(), "r");
    char line[200] = {};
    if (pipe == nullptr || std::fgets(line, sizeof line, pipe) == nullptr) line[0] = 0;
    if (pipe != nullptr) pclose(pipe);
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }();
  if (expected != python) {
    std::fprintf(stderr, "UVO's HMAC %s differs from Python's %s\n", expected.c_str(), python.c_str());
    return 1;
  }

  const double bytesSeconds = BestSeconds(
      [&] {
        for (int i = 0; i < calls; ++i) Entry(toBlob, {&algorithm, &keyHandle, &messageHandle, &noText, &utf8, &result});
      },
      5) / calls;
  uvo::abi::HostText text = Host().NewText(u"");
  uvo::abi::HostText* address = &text;
  const double hexSeconds = BestSeconds(
      [&] {
        for (int i = 0; i < calls; ++i) {
          Entry(toText, {&algorithm, &keyHandle, &messageHandle, &noText, &utf8, &form}, &address);
        }
      },
      5) / calls;
  const double pythonBytes = PythonSecondsPerCall(key, message, "digest(key, msg, 'sha256')", calls);
  const double pythonHex = PythonSecondsPerCall(key, message, "digest(key, msg, 'sha256').hex()", calls);

  std::printf("HMAC-SHA256, 64-byte message, 32-byte key, %d calls a round, best of 5\n", calls);
  std::printf("  load average %s, %u cores\n", LoadAverage().c_str(), std::thread::hardware_concurrency());
  Report("UVO_HMACToBLOB (bytes)", bytesSeconds, pythonBytes, "hmac.digest");
  Report("UVO_HMAC (hexadecimal)", hexSeconds, pythonHex, "hmac.digest().hex()");
  PrintHostShare("UVO_HMACToBLOB", MeasureHostShare([&] {
                   for (int i = 0; i < calls / 10; ++i) {
                     Entry(toBlob, {&algorithm, &keyHandle, &messageHandle, &noText, &utf8, &result});
                   }
                 }));
  Host().DisposeText(&text);
  Host().DisposeText(&noText);
  Host().DisposeHandle(result);
  Host().DisposeHandle(messageHandle);
  Host().DisposeHandle(keyHandle);
  TheHost().reset();
  return 0;
}
