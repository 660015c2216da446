// Quoted-printable decoding: no crash, no leak, and encoding what was decoded
// (with or without line mode, chosen by the first input byte), then decoding
// it, gives it back.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size == 0) return 0;
  const std::int64_t options = data[0] & 2;
  const std::string input = uvo::fuzz::AsText(data + 1, size - 1);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeQuotedPrintable", {Value::Text(input)});
  const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeQuotedPrintable", {decoded.result, Value::Int(options)});
  const auto again = uvo::fuzz::CallChecked("UVO_DecodeQuotedPrintable", {encoded.result});
  if (again.result.bytes != decoded.result.bytes) std::abort();
  return 0;
}
