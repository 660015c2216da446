// HTML entity decoding without tag removal (modes 0 and 1, chosen by the
// first input byte): no crash, no leak, and encoding what mode 0 decoded,
// then decoding it again, gives it back (unless it holds a character that the
// encoder only transliterates).
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size == 0) return 0;
  const std::int64_t mode = data[0] & 1;
  const std::string input = uvo::fuzz::AsText(data + 1, size - 1);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeHTMLEntities", {Value::Text(input), Value::Int(mode)});
  if (mode != 0) return 0;
  for (const char* transliterated : {"\u2022", "\u2122", "\u0153", "\u0152", "\u2264", "\u2265", "\u201C", "\u201D",
                                     "\u2018", "\u2019"}) {
    if (decoded.result.bytes.find(transliterated) != std::string::npos) return 0;
  }
  const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeHTMLEntities", {decoded.result, Value::Int(0)});
  const auto again = uvo::fuzz::CallChecked("UVO_DecodeHTMLEntities", {encoded.result, Value::Int(0)});
  if (again.result.bytes != decoded.result.bytes) std::abort();
  return 0;
}
