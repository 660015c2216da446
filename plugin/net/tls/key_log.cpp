#include "net/tls/key_log.h"

#include <cstring>
#include <string>

#include "platform/files.h"

namespace uvo::tls {
namespace {

struct KeyLog {
  bool open = false;
  platform::File file;
};

KeyLog& TheLog() {
  static KeyLog log;
  return log;
}

void WriteLine(const SSL* /*connection*/, const char* line) {
  KeyLog& log = TheLog();
  if (!log.open || line == nullptr) return;
  std::string text(line);
  text += '\n';
  // One write per line, so that lines of a log another process appends to
  // as well do not interleave; a failed write stops the log.
  if (log.file.Write(text.data(), text.size()) != 0) StopKeyLog();
  // The copy held a secret.
  std::memset(text.data(), 0, text.size());
}

}  // namespace

std::int32_t SetKeyLog(std::u16string_view path) {
  StopKeyLog();
  if (path.empty()) return 0;
  KeyLog& log = TheLog();
  const int error = platform::OpenPrivateFileForAppending(path, &log.file);
  if (error != 0) return error;
  log.open = true;
  return 0;
}

void InstallKeyLog(SSL_CTX* context) { SSL_CTX_set_keylog_callback(context, WriteLine); }

void StopKeyLog() {
  KeyLog& log = TheLog();
  if (log.open) log.file.Close();
  log.open = false;
}

}  // namespace uvo::tls
