// Base64 decoding of any text: no crash, no leak, and decoding what the
// encoder made of the decoded text gives that text back.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  const std::string input = uvo::fuzz::AsText(data, size);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeBase64", {Value::Text(input)});
  const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeBase64", {decoded.result, Value::Int(1)});
  const auto again = uvo::fuzz::CallChecked("UVO_DecodeBase64", {encoded.result});
  if (again.result.bytes != decoded.result.bytes) std::abort();
  return 0;
}
