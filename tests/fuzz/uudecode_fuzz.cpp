// Uudecoding: no crash, no leak, and uuencoding what was decoded, then
// uudecoding it, gives it back.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  const std::string input = uvo::fuzz::AsText(data, size);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeUU", {Value::Text(input)});
  const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeUU", {decoded.result});
  const auto again = uvo::fuzz::CallChecked("UVO_DecodeUU", {encoded.result});
  if (again.result.bytes != decoded.result.bytes) std::abort();
  return 0;
}
