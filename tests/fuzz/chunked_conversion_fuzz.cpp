// The conversion of a file or BLOB in chunks: random bytes, a random flag
// word and random cuts. The bytes delivered in chunks must equal those of
// one conversion of the whole input (fed at once, and, where the codecs
// accept the input, made by the codecs' whole-text functions), and the
// conversion must leave no host object behind. The whole-text transforms
// on units must agree with the same reference.
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuzz_host.h"
#include "host/host_bridge.h"
#include "support/whole_conversion.h"
#include "transfer/encoding_pipeline.h"

namespace {

std::string Convert(std::string_view input, const std::vector<std::size_t>& cuts, std::int32_t flags) {
  uvo::transfer::StreamConverter converter(uvo::transfer::SelectCharsetPair(flags));
  std::string out;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    converter.Feed(input.substr(from, cut - from), out);
    from = cut;
  }
  converter.Feed(input.substr(from), out);
  converter.Finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static const bool ready = [] {
    uvo::host::StoreHostCallback(uvo::sim::Host::Callback());
    return uvo::fuzz::FuzzHost().Live().handles >= 0;
  }();
  if (!ready) std::abort();
  std::int32_t flags;
  std::memcpy(&flags, data, sizeof flags);
  std::minstd_rand random(data[4]);
  const std::string_view input(reinterpret_cast<const char*>(data + 5), size - 5);
  std::vector<std::size_t> cuts;
  for (std::size_t at = random() % 8; at < input.size(); at += 1 + random() % 64) cuts.push_back(at);

  const uvo::sim::LiveObjects before = uvo::fuzz::FuzzHost().Live();
  const std::string chunked = Convert(input, cuts, flags);
  const std::string whole = Convert(input, {}, flags);
  if (chunked != whole) std::abort();
  // A receive that stops at a terminator: a copy made at a random point
  // goes on as the original, and where nothing is held a new converter
  // given the rest gives the whole (but for the encoders' line column).
  {
    const uvo::transfer::CharsetPair pair = uvo::transfer::SelectCharsetPair(flags);
    uvo::transfer::StreamConverter converter(pair);
    std::string out;
    const std::size_t at = input.empty() ? 0 : random() % (input.size() + 1);
    for (std::size_t i = 0; i < at; ++i) converter.Feed(input.substr(i, 1), out);
    uvo::transfer::StreamConverter copy(converter);
    std::string copied = out;
    copy.Feed(input.substr(at), copied);
    copy.Finish(copied);
    if (copied != whole) std::abort();
    const bool restartable = (pair.codecBits & uvo::transfer::kQuotedPrintableEncode) == 0 &&
                             !(pair.binary && (pair.codecBits & uvo::transfer::kBase64Encode) != 0);
    if (restartable && converter.HoldsNothing() &&
        Convert(input.substr(at), {}, flags) != whole.substr(std::min(out.size(), whole.size()))) {
      std::abort();
    }
  }
  const auto reference = uvo::test::WholeConversion(input, uvo::transfer::SelectCharsetPair(flags));
  if (reference.has_value() && *reference != whole) std::abort();
  // The same transforms on a whole text held as units (what sending a text
  // does), U+0000 included.
  const uvo::transfer::CharsetPair utf8{uvo::abi::kCharsetUTF8, uvo::abi::kCharsetUTF8,
                                        flags & uvo::transfer::kCodecBits, false};
  const auto textReference = uvo::test::WholeConversion(input, utf8);
  const std::string units = uvo::TextToBytes(
      uvo::transfer::TransformUnits(uvo::BytesToText(input, uvo::abi::kCharsetUTF8), flags), uvo::abi::kCharsetUTF8);
  if (units != textReference.value_or(std::string())) std::abort();
  const uvo::sim::LiveObjects after = uvo::fuzz::FuzzHost().Live();
  if (before.handles != after.handles || before.texts != after.texts || after.misuse != 0) std::abort();
  return 0;
}
