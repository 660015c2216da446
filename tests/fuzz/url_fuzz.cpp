// URL decoding (the first input byte chooses whether "+" becomes a space):
// no crash, no leak, and encoding what was decoded in any mode, then decoding
// it, gives it back.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size == 0) return 0;
  const std::int64_t options = data[0] & 1;
  const std::int64_t mode = (data[0] >> 1) % 3;
  const std::string input = uvo::fuzz::AsText(data + 1, size - 1);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeURL", {Value::Text(input), Value::Int(options)});
  const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeURL", {decoded.result, Value::Int(mode)});
  // Mode 1 keeps "+" as it is; its decoding must leave "+" alone too.
  const auto again = uvo::fuzz::CallChecked("UVO_DecodeURL", {encoded.result, Value::Int(mode == 1 ? 1 : 0)});
  if (again.result.bytes != decoded.result.bytes) std::abort();
  return 0;
}
