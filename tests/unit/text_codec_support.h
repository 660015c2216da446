// Helpers for the text codec tests: random texts with characters from every
// UTF-8 length class, and Python as the well-known peer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host.h"
#include "support/peer.h"

namespace uvo::test {

// A random text of up to maxLength code points, never U+0000 nor a lone
// surrogate: ASCII (markup, escapes, line ends, tabs and letters often),
// Latin-1, other BMP characters and characters outside the BMP.
inline std::u16string RandomText(std::mt19937& random, std::size_t maxLength,
                                 const std::u16string& exclude = std::u16string()) {
  static const std::u16string kAscii = u"&<>\"'#;%=+ \t\r\n?_-~/:@abcxyzABZ019`|{}[]\\^!*.,()$";
  static const char32_t kOthers[] = {0xA0,   0xA9,   0xE9,   0xFF,   0xD7,    0x153,   0x20AC,  0x2022,  0x2122,
                                     0x201C, 0x6F22, 0xFFFD, 0xFFFF, 0xE000,  0x7FF,   0x800,   0x10000, 0x1F600,
                                     0x1D7CE, 0x10FFFF, 0x80, 0x7F,  0x2264, 0xFEFF, 0x0661, 0xD7FF, 0xF900};
  std::uniform_int_distribution<std::size_t> length(0, maxLength);
  std::uniform_int_distribution<int> kind(0, 9);
  std::u16string text;
  const std::size_t n = length(random);
  while (text.size() < n) {
    char32_t c;
    const int k = kind(random);
    if (k < 5) {
      c = kAscii[std::uniform_int_distribution<std::size_t>(0, kAscii.size() - 1)(random)];
    } else if (k < 8) {
      c = kOthers[std::uniform_int_distribution<std::size_t>(0, std::size(kOthers) - 1)(random)];
    } else if (k < 9) {
      c = std::uniform_int_distribution<char32_t>(1, 0xD7FF)(random);
    } else {
      c = std::uniform_int_distribution<char32_t>(0x10000, 0x10FFFF)(random);
    }
    if (exclude.find(static_cast<char16_t>(c)) != std::u16string::npos && c < 0x10000) continue;
    if (c < 0x10000) {
      text.push_back(static_cast<char16_t>(c));
    } else {
      text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return text;
}

inline std::string U8(std::u16string_view text) { return sim::Utf16ToUtf8(text); }

// Runs a Python 3 script with input on its standard input and gives what it
// writes on its standard output, byte for byte (CR and LF included), for the
// peers whose output is not made of lines.
inline std::string RunPython(const std::string& script, const std::string& input) {
  char scriptPath[] = "/tmp/uvo_peer_script_XXXXXX";
  char inputPath[] = "/tmp/uvo_peer_input_XXXXXX";
  const int scriptFd = mkstemp(scriptPath);
  const int inputFd = mkstemp(inputPath);
  EXPECT_GE(scriptFd, 0);
  EXPECT_GE(inputFd, 0);
  close(scriptFd);
  close(inputFd);
  std::ofstream(scriptPath, std::ios::binary) << "import sys\n" << script;
  std::ofstream(inputPath, std::ios::binary) << input;
  const std::string output = CommandOutput(std::string("python3 ") + scriptPath + " < " + inputPath);
  std::remove(scriptPath);
  std::remove(inputPath);
  return output;
}

// Joins texts with a separator that none of them holds, for one peer run over
// many cases; SplitRecords undoes it.
inline constexpr char kRecordSeparator = '\x1E';
inline std::string JoinRecords(const std::vector<std::string>& records) {
  std::string joined;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) joined.push_back(kRecordSeparator);
    joined += records[i];
  }
  return joined;
}
inline std::vector<std::string> SplitRecords(const std::string& joined) {
  std::vector<std::string> records;
  std::string current;
  for (const char c : joined) {
    if (c == kRecordSeparator) {
      records.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  records.push_back(current);
  return records;
}

}  // namespace uvo::test
