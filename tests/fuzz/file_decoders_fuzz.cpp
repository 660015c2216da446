// BinHex and MacBinary decoding of any file: no crash, no leak, and a failed
// decoding leaves no output file. A decoded BinHex data fork encodes and
// decodes to itself again.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_host.h"

namespace {

// A folder of its own for the run, removed with its files at exit.
struct Scratch {
  std::string folder;
  Scratch() {
    char name[] = "/tmp/uvo-fuzz-files-XXXXXX";
    folder = mkdtemp(name) != nullptr ? name : "";
  }
  ~Scratch() {
    if (folder.empty()) return;
    for (const char* file : {"/in", "/out", "/again"}) std::remove((folder + file).c_str());
    rmdir(folder.c_str());
  }
};

const std::string& Folder() {
  static const Scratch scratch;
  if (scratch.folder.empty()) std::abort();
  return scratch.folder;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::int64_t Run(const char* command, const std::string& in, const std::string& out) {
  using uvo::sim::Value;
  return uvo::fuzz::CallChecked(command, {Value::Text(in), Value::Text(out)}).result.integer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = Folder() + "/in", out = Folder() + "/out", again = Folder() + "/again";
  {
    std::ofstream file(in, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* command : {"UVO_DecodeBinHexFile", "UVO_DecodeMacBinaryFile"}) {
    std::remove(out.c_str());
    const std::int64_t result = Run(command, in, out);
    if (result != 0 && Exists(out)) std::abort();
    if (result == 0 && std::string(command) == "UVO_DecodeBinHexFile") {
      if (Run("UVO_EncodeBinHexFile", out, again) != 0) std::abort();
      if (Run("UVO_DecodeBinHexFile", again, in) != 0 || Read(in) != Read(out)) std::abort();
    }
  }
  return 0;
}
