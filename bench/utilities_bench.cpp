// UVO_BLOBReplace on 64 MB (every "a" by "bb" and by ""), against Python's
// bytes.replace on the same bytes, with 16 MB beside it to show linear time;
// a million UVO_TextQueuePush/Pop of short texts against std::deque of
// std::u16string; UVO_ParseInternetDate against glibc strptime + timegm.
// Every UVO figure is the entry point (FourDPackex) in one host process, its
// arguments prepared beforehand as host texts and BLOBs; the share of its
// time spent inside host call-backs is printed beside each ratio.
#include <ctime>
#include <deque>
#include <cstring>
#include <fstream>
#include <random>

#include "bench_support.h"

namespace uvo::bench {
namespace {

// The fixed seed gives the same bytes for the same size on every call, so UVO and Python work on
// identical input. For 16 MB that means about 2.1 million matches: replacing by "bb" grows the
// data by roughly 2 MB, replacing by "" shrinks it by as much.
std::string Letters(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937 rng(64);
  for (auto& c : bytes) c = static_cast<char>('a' + rng() % 8);  // one byte in eight is an "a"
  return bytes;
}

void ReplaceThroughUVO(benchmark::State& state, const char16_t* replacement) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string bytes = Letters(size);
  abi::HostText find = Host().NewText(u"a");
  abi::HostText by = Host().NewText(replacement);
  for (auto _ : state) {
    // The command changes the BLOB, so every iteration needs a fresh copy of the bytes. Making and
    // disposing of it stay off the clock.
    state.PauseTiming();
    abi::HostHandle blob = Host().NewHandle(bytes);
    state.ResumeTiming();
    // The count is the largest 32-bit integer, far above the number of matches in 64 MB, so it
    // never cuts the replacing short.
    std::int32_t start = 0, count = 2147483647, utf8 = 1;
    // The handle is passed by address, and the disposal below uses the variable as the call leaves
    // it.
    const std::int64_t last = Entry(89, {&blob, &start, &find, &by, &count, &utf8});
    benchmark::DoNotOptimize(last);
    state.PauseTiming();
    Host().DisposeHandle(blob);
    state.ResumeTiming();
  }
  Host().DisposeText(&find);
  Host().DisposeText(&by);
  // The rate counts input bytes, not the longer or shorter result, and ReplaceThroughPython counts
  // the same way, so the two can be divided.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ReplaceThroughPython(benchmark::State& state, const char* replacement) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const char* file = "/tmp/uvo_replace_bench.bin";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(file, std::ios::binary) << Letters(size);
  for (auto _ : state) {
    // Python times its own replace; only that figure counts.
    const std::string command = std::string("python3 -c \"import time; b = open('") + file +
                                "', 'rb').read(); t = time.perf_counter(); b.replace(b'a', b'" + replacement +
                                "'); print(time.perf_counter() - t)\"";
    FILE* pipe = popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) seconds = 0;
    if (pipe != nullptr) pclose(pipe);
    // Works together with UseManualTime in the registration: starting Python and reading the file
    // are left out of the rate.
    state.SetIterationTime(seconds);
  }
  std::remove(file);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

constexpr int kQueueTexts = 1000000;

// kQueueTexts pushes, then as many pops, through the entry point.
void QueueRound() {
  abi::HostText text = Host().NewText(u"short message");
  abi::HostText result = Host().NewText(u"");
  // The result slot carries the address of the result text, not the text itself, so that address
  // needs a variable of its own to point to.
  abi::HostText* address = &result;
  std::int32_t key = 17, keep = 0;
  for (int i = 0; i < kQueueTexts; ++i) Entry(37, {&key, &text});
  // As many pops as pushes under the same key, so one round leaves nothing behind for the next.
  for (int i = 0; i < kQueueTexts; ++i) Entry(38, {&key, &keep}, &address);
  Host().DisposeText(&text);
  Host().DisposeText(&result);
}

void QueueThroughUVO(benchmark::State& state) {
  for (auto _ : state) QueueRound();
  // Each text counts twice, once pushed and once popped: three iterations make 6,000,000
  // operations.
  state.SetItemsProcessed(state.iterations() * 2 * kQueueTexts);
}

void QueueThroughDeque(benchmark::State& state) {
  // At 13 UTF-16 units the text is too long for the inline buffer of the common standard
  // libraries, so every copy into the queue allocates memory.
  const std::u16string text = u"short message";
  std::deque<std::u16string> queue;
  for (auto _ : state) {
    for (int i = 0; i < kQueueTexts; ++i) queue.emplace_back(text);
    for (int i = 0; i < kQueueTexts; ++i) {
      // Moving the text out before pop_front matches a pop that hands its text to the caller.
      std::u16string out = std::move(queue.front());
      queue.pop_front();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kQueueTexts);
}

// Exactly four entries, because the loops pick one with i & 3, which runs 0, 1, 2, 3 and starts
// over. A different count needs a different index.
const char* const kDates[] = {"Sat, 01 Jan 2000 00:00:00 +0100", "Tue, 19 Jan 2038 03:14:07 GMT",
                              "Thu, 01 Jan 1970 00:00:00 -0500", "Fri, 13 Dec 2024 17:45:09 +0530"};

// The same calls as ParseThroughUVO but with a fixed count and no benchmark state, so main can run
// it under MeasureHostShare.
void ParseRound(int calls) {
  abi::HostText texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = Host().NewText(sim::Utf8ToUtf16(kDates[i]));
  for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(Entry(50, {&texts[i & 3]}));
  for (auto& t : texts) Host().DisposeText(&t);
}

void ParseThroughUVO(benchmark::State& state) {
  // The host texts are made once before the timed loop, so only the parsing is measured.
  abi::HostText texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = Host().NewText(sim::Utf8ToUtf16(kDates[i]));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Entry(50, {&texts[i++ & 3]}));
  }
  for (auto& t : texts) Host().DisposeText(&t);
  state.SetItemsProcessed(state.iterations());
}

void ParseThroughStrptime(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    // Cleared for every date so that no field or zone offset carries over from the previous one.
    std::tm fields{};
    const char* end = strptime(kDates[i++ & 3], "%a, %d %b %Y %H:%M:%S %z", &fields);
    benchmark::DoNotOptimize(end);
    // timegm reads the fields as UTC, so the zone offset is subtracted afterwards: midnight on 1
    // January 2000 at +0100 gives 946684800 - 3600 = 946681200.
    benchmark::DoNotOptimize(timegm(&fields) - fields.tm_gmtoff);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace
}  // namespace uvo::bench

using namespace uvo::bench;

// Arguments and options become part of the benchmark's name, here
// ReplaceThroughUVO/a_by_bb/16/real_time. main looks the rates up by these names, so a change to
// Arg, Iterations or the timing mode must be repeated there.
BENCHMARK_CAPTURE(ReplaceThroughUVO, a_by_bb, u"bb")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReplaceThroughPython, a_by_bb, "bb")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_CAPTURE(ReplaceThroughUVO, a_by_nothing, u"")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ReplaceThroughPython, a_by_nothing, "")->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(QueueThroughUVO)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(QueueThroughDeque)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ParseThroughUVO)->UseRealTime();
BENCHMARK(ParseThroughStrptime)->UseRealTime();

// Prints the usual console table and also keeps each rate under its full benchmark name, which
// lets main set two benchmarks against each other after the run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      for (const char* counter : {"bytes_per_second", "items_per_second"}) {
        const auto found = run.counters.find(counter);
        if (found == run.counters.end()) continue;
        // Byte rates are divided by 1048576 to give MB/s and item rates are kept as they are; the
        // counter's first letter tells them apart. A later run of the same name replaces the
        // earlier rate.
        Rates()[run.benchmark_name()] = found->second.value / (counter[0] == 'b' ? (1 << 20) : 1);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Has to come before the PrintRatio calls, since the reporter collects the rates during this
  // run.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* size : {"16", "64"}) {
    for (const char* what : {"a_by_bb", "a_by_nothing"}) {
      const std::string label = std::string("BLOBReplace ") + what + " " + size + " MB vs Python bytes.replace";
      PrintRatio(label.c_str(), std::string("ReplaceThroughUVO/") + what + "/" + size + "/real_time",
                 std::string("ReplaceThroughPython/") + what + "/" + size + "/iterations:3/manual_time", "MB/s");
    }
  }
  std::printf("arrangement of every UVO figure: entry point (FourDPackex, arguments prepared as host texts/BLOBs), "
              "one host process\n");
  // The host's share comes from a separate run after the benchmarks, so measuring the call-backs
  // does not affect the rates above.
  PrintHostShare("UVO_BLOBReplace a_by_bb 16 MB", MeasureHostShare([] {
                   const std::string bytes = Letters(16u << 20);
                   uvo::abi::HostText find = Host().NewText(u"a");
                   uvo::abi::HostText by = Host().NewText(u"bb");
                   uvo::abi::HostHandle blob = Host().NewHandle(bytes);
                   std::int32_t start = 0, count = 2147483647, utf8 = 1;
                   Entry(89, {&blob, &start, &find, &by, &count, &utf8});
                   Host().DisposeHandle(blob);
                   Host().DisposeText(&find);
                   Host().DisposeText(&by);
                 }));
  PrintRatio("TextQueuePush+Pop vs std::deque<u16string>", "QueueThroughUVO/iterations:3/real_time",
             "QueueThroughDeque/iterations:3/real_time", "ops/s");
  PrintHostShare("UVO_TextQueuePush+Pop", MeasureHostShare(QueueRound));
  PrintRatio("ParseInternetDate vs strptime+timegm", "ParseThroughUVO/real_time", "ParseThroughStrptime/real_time", "calls/s");
  // 200000 calls go through each of the four dates 50000 times.
  PrintHostShare("UVO_ParseInternetDate", MeasureHostShare([] { ParseRound(200000); }));
  // Ends the shared host once the last measurement is done; nothing after this may use Host().
  TheHost().reset();
  benchmark::Shutdown();
  return 0;
}
