// File codecs on a 256 MB file: gzip compression and decompression against
// the gzip tool on the same file, and BinHex and MacBinary encoding and
// decoding against a plain copy of the same bytes (the limit any file codec
// meets). Every figure is bytes of the original file per second; compare the
// UVO line with its peer line of the same run. Arrangement of the UVO lines:
// the entry point (FourDPackex) in one host process, its path arguments
// prepared as host texts outside the timing.
//
// The files live in a temporary folder (UVO_BENCH_DIR, default /tmp), never
// in the source tree; UVO_BENCH_MB changes the size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host.h"

namespace {

using uvo::sim::Value;

struct Setup {
  std::string folder;
  std::int64_t bytes = 0;
  std::unique_ptr<uvo::sim::Host> host;

  Setup() {
    const char* base = std::getenv("UVO_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/uvo-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    folder = pattern;
    const char* mb = std::getenv("UVO_BENCH_MB");
    bytes = std::int64_t{mb != nullptr ? std::atoi(mb) : 256} << 20;
    WriteInput();
    host = std::make_unique<uvo::sim::Host>(UVO_PLUGIN_PATH);
    // The encoded forms the decoders start from.
    Call("UVO_CompressFile", "input", "input.gz", 6);
    Call("UVO_EncodeBinHexFile", "input", "input.hqx");
    Call("UVO_EncodeMacBinaryFile", "input", "input.bin");
    // Written-back pages first, so that the first benchmark does not pay for them.
    sync();
  }
  ~Setup() { std::system(("rm -rf '" + folder + "'").c_str()); }

  std::string Path(const std::string& name) const { return folder + "/" + name; }

  // Text-like bytes (words and numbers), compressible about as well as logs or
  // documents, so that the gzip figures mean something.
  void WriteInput() {
    static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                         "hotel", "india", "juliet",  "kilo",  "lima", "mike",    "november"};
    std::FILE* out = std::fopen(Path("input").c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write the input");
    std::string chunk;
    std::uint64_t x = 88172645463325252ull;
    std::int64_t written = 0;
    while (written < bytes) {
      chunk.clear();
      while (chunk.size() < (1 << 20)) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        chunk += kWords[x % 14];
        chunk += ' ';
        chunk += std::to_string((x >> 8) % 100000);
        chunk += (x >> 32) % 9 == 0 ? '\n' : ' ';
      }
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), bytes - written));
      std::fwrite(chunk.data(), 1, n, out);
      written += static_cast<std::int64_t>(n);
    }
    std::fclose(out);
  }

  void Call(const char* command, const std::string& in, const std::string& out, std::int64_t level = 6) {
    const auto outcome = host->Call(command, {Value::Text(Path(in)), Value::Text(Path(out)), Value::Int(level)});
    if (outcome.result.integer != 0) throw std::runtime_error(std::string(command) + " failed");
  }
  // The command through FourDPackex alone: only the call is timed.
  void Timed(benchmark::State& state, const char* command, const std::string& in, const std::string& out,
             std::int32_t level = 6) {
    state.PauseTiming();
    uvo::abi::HostText inPath = host->NewTextFromUtf8(Path(in));
    uvo::abi::HostText outPath = host->NewTextFromUtf8(Path(out));
    void* parameters[3] = {&inPath, &outPath, &level};
    std::int64_t slot = 0;
    state.ResumeTiming();
    host->Entry(host->Commands().Find(command)->number, parameters, &slot);
    state.PauseTiming();
    host->DisposeText(&inPath);
    host->DisposeText(&outPath);
    if (static_cast<std::int32_t>(slot) != 0) state.SkipWithError("command failed");
    state.ResumeTiming();
  }
  void Shell(const std::string& command) {
    if (std::system(("cd '" + folder + "' && " + command).c_str()) != 0) throw std::runtime_error(command + " failed");
  }
};

Setup& Files() {
  static Setup setup;
  return setup;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * Files().bytes);
}

void Copy_Plain(benchmark::State& state) {
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    const int in = open(Files().Path("input").c_str(), O_RDONLY);
    const int out = open(Files().Path("copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t n;
    while ((n = read(in, buffer.data(), buffer.size())) > 0) {
      if (write(out, buffer.data(), static_cast<std::size_t>(n)) != n) state.SkipWithError("write failed");
    }
    close(in);
    close(out);
  }
  Finish(state);
}

void Gzip_Tool_Compress6(benchmark::State& state) {
  for (auto _ : state) Files().Shell("gzip -6 -c input > tool.gz");
  Finish(state);
}
void Gzip_UVO_Compress6(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_CompressFile", "input", "uvo.gz", 6);
  Finish(state);
}
void Gzip_Tool_Decompress(benchmark::State& state) {
  for (auto _ : state) Files().Shell("gzip -d -c input.gz > tool.out");
  Finish(state);
}
void Gzip_UVO_Decompress(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_DecompressFile", "input.gz", "uvo.out");
  Finish(state);
}
void BinHex_UVO_Encode(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_EncodeBinHexFile", "input", "uvo.hqx");
  Finish(state);
}
void BinHex_UVO_Decode(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_DecodeBinHexFile", "input.hqx", "uvo.out");
  Finish(state);
}
void MacBinary_UVO_Encode(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_EncodeMacBinaryFile", "input", "uvo.bin");
  Finish(state);
}
void MacBinary_UVO_Decode(benchmark::State& state) {
  for (auto _ : state) Files().Timed(state, "UVO_DecodeMacBinaryFile", "input.bin", "uvo.out");
  Finish(state);
}

// One iteration each (a 256 MB pass is long enough to time), in wall-clock time
// since the gzip tool runs in a child process.
#define UVO_FILE_BENCH(fn) BENCHMARK(fn)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
UVO_FILE_BENCH(Copy_Plain);
UVO_FILE_BENCH(Gzip_Tool_Compress6);
UVO_FILE_BENCH(Gzip_UVO_Compress6);
UVO_FILE_BENCH(Gzip_Tool_Decompress);
UVO_FILE_BENCH(Gzip_UVO_Decompress);
UVO_FILE_BENCH(BinHex_UVO_Encode);
UVO_FILE_BENCH(BinHex_UVO_Decode);
UVO_FILE_BENCH(MacBinary_UVO_Encode);
UVO_FILE_BENCH(MacBinary_UVO_Decode);
UVO_FILE_BENCH(Copy_Plain);  // again: the disk's state changes over the run

}  // namespace

int main(int argc, char** argv) {
  std::printf("arrangement of the UVO lines: entry point (FourDPackex, paths prepared as host texts), one host process\n"
              "peers: the gzip tool (gzip -6 -c / gzip -d -c, process start included) and a plain read/write copy\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
