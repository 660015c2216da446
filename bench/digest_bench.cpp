// MD5 and SHA-1 of a 256 MB BLOB through UVO_DigestAddBLOB, against
// `openssl dgst` on the same bytes (its start-up, timed on an empty file,
// taken off). Arrangement: the entry point (FourDPackex) in one host
// process, the BLOB prepared as a host handle beforehand.
#include <cstring>
#include <fstream>
#include <random>

#include "bench_support.h"

namespace uvo::bench {
namespace {

// 256u << 20 is 268,435,456 bytes, a multiple of 8, so the eight-byte fill in Data() leaves no
// zero tail.
constexpr std::size_t kSize = 256u << 20;
const char* kFile = "/tmp/uvo_digest_bench.bin";
const char* kEmpty = "/tmp/uvo_digest_bench.empty";

// The static initialiser runs on the first call only: it fills the bytes from a fixed seed, writes
// both files and copies the same bytes into a host handle. Later calls just return that handle.
abi::HostHandle& Data() {
  static abi::HostHandle handle = [] {
    std::string bytes(kSize, '\0');
    std::mt19937_64 rng(5);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&bytes[i], &v, 8);
    }
    // The temporary stream closes at the end of this statement, so the whole file is flushed
    // before openssl opens it.
    std::ofstream(kFile, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ofstream(kEmpty, std::ios::binary);
    return Host().NewHandle(bytes);
  }();
  return handle;
}

void DigestThroughUVO(benchmark::State& state, int code) {
  // Fetched before the loop, so that building the data stays out of the measured time.
  abi::HostHandle blob = Data();
  for (auto _ : state) benchmark::DoNotOptimize(DigestOfBlob(code, blob));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void DigestThroughOpenSsl(benchmark::State& state, const char* option) {
  // Called for its side effect: the files must exist before the commands run.
  Data();
  for (auto _ : state) {
    const double full = TimeCommand(std::string("openssl dgst ") + option + " " + kFile);
    const double empty = TimeCommand(std::string("openssl dgst ") + option + " " + kEmpty);
    // Reports the difference as the iteration's time, which counts only because the registration
    // says UseManualTime.
    state.SetIterationTime(full - empty);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace
}  // namespace uvo::bench

using namespace uvo::bench;

// The captured name, iteration count and time mode all become part of the run's name, which main()
// looks up, so a change here needs the same change there.
BENCHMARK_CAPTURE(DigestThroughUVO, md5, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(DigestThroughOpenSsl, md5, "-md5")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(DigestThroughUVO, sha1, 1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK_CAPTURE(DigestThroughOpenSsl, sha1, "-sha1")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Collects each run's bytes per second, then prints UVO against openssl dgst.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      // Divides by 2^20: 268,435,456 bytes in 0.5 s is stored as 512.
      if (found != run.counters.end()) Rates()[run.benchmark_name()] = found->second.value / (1 << 20);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // PrintRatio prints nothing when either name has no stored rate, as when a filter left that
  // benchmark out.
  PrintRatio("MD5, 256 MB BLOB vs openssl dgst -md5", "DigestThroughUVO/md5/iterations:5/real_time",
             "DigestThroughOpenSsl/md5/iterations:3/manual_time", "MB/s");
  PrintRatio("SHA-1, 256 MB BLOB vs openssl dgst -sha1", "DigestThroughUVO/sha1/iterations:5/real_time",
             "DigestThroughOpenSsl/sha1/iterations:3/manual_time", "MB/s");
  std::printf("arrangement: entry point (FourDPackex, BLOB prepared as a host handle), one host process\n"
              "peer: openssl dgst on the same bytes in a file, its start-up on an empty file taken off\n");
  PrintHostShare("UVO_DigestAddBLOB (MD5, 256 MB)", MeasureHostShare([] { DigestOfBlob(5, Data()); }));
  std::remove(kFile);
  std::remove(kEmpty);
  // Comes after the last use of Data(), whose handle belongs to this host; a later Host() call
  // would create a new one.
  TheHost().reset();
  benchmark::Shutdown();
  return 0;
}
