// In-memory decompression of any bytes in every format, with a small limit:
// no crash, no leak, no result beyond the limit; a BLOB that fails to
// decode is left as it was. What decodes compresses and decodes back.
#include <cstdlib>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size == 0) return 0;
  const std::int64_t format = data[0] & 3;
  const std::int64_t limit = 1 + (data[0] >> 2) * 4096;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto out = uvo::fuzz::CallChecked("UVO_DecompressBLOB", {Value::Blob(input), Value::Int(format), Value::Int(limit)});
  const std::int64_t r = out.result.integer;
  if (r != 0) {
    if (r != -3 && r != -7 && r != -8) std::abort();
    if (out.outputs[0].bytes != input) std::abort();
    return 0;
  }
  if (static_cast<std::int64_t>(out.outputs[0].bytes.size()) > limit) std::abort();
  const std::int64_t writeFormat = format == 3 ? 0 : format;
  const auto packed = uvo::fuzz::CallChecked("UVO_CompressBLOB", {out.outputs[0], Value::Int(writeFormat), Value::Int(data[0] % 10)});
  const auto back = uvo::fuzz::CallChecked("UVO_DecompressBLOB", {packed.outputs[0], Value::Int(writeFormat), Value::Int(limit)});
  if (packed.result.integer != 0 || back.result.integer != 0 || back.outputs[0].bytes != out.outputs[0].bytes) std::abort();
  return 0;
}
