// What the file layers of every platform share: the strict conversion of a
// UTF-16 name.
#include <cerrno>

#include "platform/files.h"

namespace uvo::platform {

// POSIX file functions take bytes: a UTF-16 name is handed over as UTF-8,
// the way a C run-time library's wide-character open converts it (Windows
// keeps the same form for the names it stores, and turns it back into
// UTF-16 for its calls). This is
// the operating system's form of the name, not a host text conversion, so it
// does not go through the host's converter; it is strict, since a name that
// does not convert exactly would open some other file.
int NativePath(std::u16string_view path, std::string* native) {
  native->clear();
  if (path.empty()) return ENOENT;
  native->reserve(path.size() * 3);
  for (std::size_t i = 0; i < path.size(); ++i) {
    std::uint32_t c = path[i];
    if (c == 0) return EINVAL;
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c > 0xDBFF || i + 1 == path.size() || path[i + 1] < 0xDC00 || path[i + 1] > 0xDFFF) return EILSEQ;
      c = 0x10000 + ((c - 0xD800) << 10) + (path[++i] - 0xDC00);
    }
    if (c < 0x80) {
      native->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      native->push_back(static_cast<char>(0xC0 | (c >> 6)));
      native->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      native->push_back(static_cast<char>(0xE0 | (c >> 12)));
      native->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      native->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      native->push_back(static_cast<char>(0xF0 | (c >> 18)));
      native->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      native->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      native->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return 0;
}

}  // namespace uvo::platform
