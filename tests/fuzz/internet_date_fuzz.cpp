// Internet date parsing of any text: no crash, no leak; whatever parses to a
// moment of 1970 to 2037 formats back (in UTC) to a text that parses to the
// same moment.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  const auto parsed = uvo::fuzz::CallChecked("UVO_ParseInternetDate", {Value::Text(uvo::fuzz::AsText(data, size))});
  const std::int64_t seconds = parsed.result.integer;
  if (seconds > 0) {
    const auto text = uvo::fuzz::CallChecked("UVO_FormatInternetDate", {Value::Int(seconds), Value::Int(1), Value::Int(0)});
    const auto again = uvo::fuzz::CallChecked("UVO_ParseInternetDate", {text.result});
    if (again.result.integer != seconds) std::abort();
  }
  return 0;
}
