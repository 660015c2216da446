// Internet date parsing of any text: no crash, no leak; whatever parses to a
// moment of 1970 to 2037 formats back (in UTC, and in local time with the
// zone's name as a comment) to a text that parses to the same moment, and
// so does the text with a comment and folding white space around it.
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
    const auto named = uvo::fuzz::CallChecked("UVO_FormatInternetDate", {Value::Int(seconds), Value::Int(0), Value::Int(1)});
    const auto namedAgain = uvo::fuzz::CallChecked("UVO_ParseInternetDate", {named.result});
    if (namedAgain.result.integer != seconds) std::abort();
    const std::string folded = " (x) " + text.result.bytes + "\r\n\t(a (nested) \\) comment) ";
    const auto foldedAgain = uvo::fuzz::CallChecked("UVO_ParseInternetDate", {Value::Text(folded)});
    if (foldedAgain.result.integer != seconds) std::abort();
  }
  return 0;
}
