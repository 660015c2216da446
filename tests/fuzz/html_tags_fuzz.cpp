// HTML entity decoding with tag removal (mode 2): no crash, no leak, and no
// tag is left in the result: no "<" has a ">" after it.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  const std::string input = uvo::fuzz::AsText(data, size);
  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeHTMLEntities", {Value::Text(input), Value::Int(2)});
  const std::string& text = decoded.result.bytes;
  const std::size_t open = text.find('<');
  if (open != std::string::npos && text.find('>', open) != std::string::npos) std::abort();
  return 0;
}
