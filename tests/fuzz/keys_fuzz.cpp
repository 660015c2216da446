// The key readers on any bytes: PEM, DER, certificates and JWKs through
// UVO_KeyLoad (the first byte picks whether the bytes are read as they are
// or as the members of a JWK object). No password is given: an encrypted
// key names its own key-derivation cost, which an input could make run for
// minutes, so the readers meet encrypted keys only as far as asking for
// one. No crash, no leak,
// a documented result; a key that loads has a type, writes its public part
// as PEM and as a JWK, each of which reads back as the same public key, and
// it is freed.
#include <cstdlib>
#include <string>

#include "fuzz_host.h"

namespace {

using uvo::fuzz::CallChecked;
using uvo::sim::Value;

std::string PublicPem(std::int64_t key) {
  const auto pem = CallChecked("UVO_KeyExport", {Value::Int(key), Value::Int(2), Value::Nil(), Value::Text("")});
  if (pem.result.integer != 0) std::abort();
  return pem.outputs[0].bytes;
}

// The key the bytes give reads back the same through the public form.
void Reread(const std::string& bytes, const std::string& publicPem) {
  const auto again = CallChecked("UVO_KeyLoad", {Value::Blob(bytes), Value::Text("")});
  if (again.result.integer <= 0 || PublicPem(again.result.integer) != publicPem) std::abort();
  if (CallChecked("UVO_KeyFree", {Value::Int(again.result.integer)}).result.integer != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Mode bit 1: the bytes are a JWK's members, between braces.
  if (mode & 1) input = "{" + input + "}";

  const auto loaded = CallChecked("UVO_KeyLoad", {Value::Blob(input), Value::Text("")});
  const std::int64_t key = loaded.result.integer;
  if (key <= 0) {
    if (key < -8) std::abort();  // only the documented refusals
    return 0;
  }
  const auto info = CallChecked("UVO_KeyInfo", {Value::Int(key), Value::Text(""), Value::Int(0), Value::Int(0)});
  if (info.result.integer != 0 || info.outputs[0].bytes.empty() || info.outputs[1].integer <= 0) std::abort();
  const std::string publicPem = PublicPem(key);
  Reread(publicPem, publicPem);
  const auto jwk = CallChecked("UVO_KeyExport", {Value::Int(key), Value::Int(6), Value::Nil(), Value::Text("")});
  if (jwk.result.integer != 0) std::abort();
  Reread(jwk.outputs[0].bytes, publicPem);
  if (CallChecked("UVO_KeyFree", {Value::Int(key)}).result.integer != 0) std::abort();
  return 0;
}
