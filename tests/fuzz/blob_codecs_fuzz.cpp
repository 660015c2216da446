// The BLOB byte codecs on any bytes: no crash, no leak. Base64 decoding
// either succeeds, and then encoding the bytes with the same alphabet and
// decoding again gives them back, or leaves the BLOB as it was and names a
// place inside it. Quoted-printable decoding of what the encoder made gives
// the bytes back with nothing invalid. The first byte picks the options.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size == 0) return 0;
  const std::int64_t options = data[0] & 7;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto decoded = uvo::fuzz::CallChecked("UVO_DecodeBase64BLOB", {Value::Blob(input), Value::Int(options), Value::Int(0)});
  const std::int64_t invalidAt = decoded.outputs[1].integer;
  if (decoded.result.integer == 0) {
    if (invalidAt != -1) std::abort();
    const auto encoded = uvo::fuzz::CallChecked("UVO_EncodeBase64BLOB", {decoded.outputs[0], Value::Int(options)});
    const auto again = uvo::fuzz::CallChecked("UVO_DecodeBase64BLOB", {encoded.outputs[0], Value::Int(options), Value::Int(0)});
    if (again.result.integer != 0 || again.outputs[0].bytes != decoded.outputs[0].bytes) std::abort();
  } else {
    if (decoded.result.integer != -2 || invalidAt < 0 || invalidAt > static_cast<std::int64_t>(input.size())) std::abort();
    if (decoded.outputs[0].bytes != input) std::abort();
  }

  const auto qp = uvo::fuzz::CallChecked("UVO_EncodeQuotedPrintableBLOB", {Value::Blob(input), Value::Int(options)});
  const auto back = uvo::fuzz::CallChecked("UVO_DecodeQuotedPrintableBLOB", {qp.outputs[0], Value::Int(0)});
  if (back.result.integer != 0 || back.outputs[0].bytes != input || back.outputs[1].integer != -1) std::abort();
  const auto any = uvo::fuzz::CallChecked("UVO_DecodeQuotedPrintableBLOB", {Value::Blob(input), Value::Int(0)});
  if ((any.result.integer == 0) != (any.outputs[1].integer == -1)) std::abort();
  return 0;
}
