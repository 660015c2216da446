// BLOB search and replace on any bytes: no crash, no leak, and the outcome
// equals a plain model that searches and rebuilds the bytes one occurrence
// at a time. Input: 1 byte needle length, 1 byte replacement length, 1 byte
// start, 1 byte count, then needle, replacement and BLOB.
#include <cstdlib>
#include <string>

#include "fuzz_host.h"

namespace {

struct Model {
  long long result = -1, count = 0;
  std::string blob;
};

Model Replace(std::string blob, long long start, const std::string& find, const std::string* by, long long limit) {
  Model m;
  m.blob = blob;
  if (start < 0 || start >= static_cast<long long>(blob.size()) || find.empty() || limit < 0) return m;
  if (find.find('\0') != std::string::npos) return m;
  if (limit == 0) limit = 1;
  std::size_t pos = static_cast<std::size_t>(start);
  while (m.count < limit) {
    const std::size_t zero = m.blob.find('\0', pos);
    const std::size_t end = zero == std::string::npos ? m.blob.size() : zero;
    const std::size_t at = m.blob.substr(0, end).find(find, pos);
    if (at == std::string::npos) break;
    m.result = static_cast<long long>(at);
    ++m.count;
    if (by != nullptr) {
      m.blob.replace(at, find.size(), *by);
      pos = at + by->size();
    } else {
      pos = at + find.size();
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using uvo::sim::Value;
  if (size < 4) return 0;
  const std::size_t findLength = data[0] % 6, byLength = data[1] % 8;
  const long long start = static_cast<long long>(data[2] % 64) - 2;
  const long long limit = static_cast<long long>(data[3] % 10) - 1;
  std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  // Texts go through UTF-8; keep them ASCII so that their bytes are known.
  auto ascii = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(c & 0x7F);
    return s;
  };
  const std::string find = ascii(rest.substr(0, findLength));
  const std::string by = ascii(rest.substr(std::min(rest.size(), findLength), byLength));
  const std::string blob = rest.substr(std::min(rest.size(), findLength + byLength));

  const Model found = Replace(blob, start, find, nullptr, limit);
  const auto f = uvo::fuzz::CallChecked("UVO_BLOBFind", {Value::Blob(blob), Value::Int(start), Value::Text(find),
                                                        Value::Int(limit), Value::Int(1)});
  if (f.result.integer != found.result || f.outputs.at(0).integer != found.count) std::abort();

  const Model replaced = Replace(blob, start, find, &by, limit);
  const auto r = uvo::fuzz::CallChecked("UVO_BLOBReplace", {Value::Blob(blob), Value::Int(start), Value::Text(find),
                                                           Value::Text(by), Value::Int(limit), Value::Int(1)});
  if (r.result.integer != replaced.result || r.outputs.at(1).integer != replaced.count ||
      r.outputs.at(0).bytes != replaced.blob) {
    std::abort();
  }
  return 0;
}
