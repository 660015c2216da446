// RFC 3339 parsing of any text: no crash, no leak; whatever parses to a
// moment of 1970 to 2037 formats back, in UTC and in local time, to a text
// that parses to the same moment and milliseconds.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  const auto parsed = uvo::fuzz::CallChecked("UVO_ParseRFC3339Date", {Value::Text(uvo::fuzz::AsText(data, size)), Value::Int(0)});
  const std::int64_t seconds = parsed.result.integer;
  const std::int64_t ms = parsed.outputs[0].integer;
  if (ms < 0 || ms > 999) std::abort();
  if (seconds > 0) {
    for (const int utc : {0, 1}) {
      const auto text = uvo::fuzz::CallChecked("UVO_FormatRFC3339Date", {Value::Int(seconds), Value::Int(utc), Value::Int(ms)});
      const auto again = uvo::fuzz::CallChecked("UVO_ParseRFC3339Date", {text.result, Value::Int(0)});
      if (again.result.integer != seconds || again.outputs[0].integer != ms) std::abort();
    }
  }
  return 0;
}
