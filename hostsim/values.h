// Values handed to and from a command called by name: the stand-in turns
// them into the host's storage for each parameter type and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace uvo::sim {

struct Representation {
  std::string type;  // e.g. ".png;image/png"
  std::string data;
};
using PictureValue = std::vector<Representation>;

enum class ArrayKind { Longint, Integer, Text, Real };

struct Value {
  enum class Kind { Nil, Integer, Boolean, Text, Blob, Date, Picture, Array };
  Kind kind = Kind::Nil;
  std::int64_t integer = 0;
  bool boolean = false;
  std::string bytes;  // a text in UTF-8 (or UTF-16, below), or a BLOB's bytes
  // A text whose bytes are UTF-16 units in the machine's byte order, passed
  // and read as they are: unpaired surrogates and U+0000 included.
  bool utf16 = false;
  // A BLOB whose bytes went to the host's BLOB sink (Host::SetBlobSink)
  // instead of into `bytes`; `integer` is what the sink answered.
  bool delivered = false;
  std::int16_t day = 0, month = 0, year = 0;
  PictureValue picture;
  ArrayKind arrayKind = ArrayKind::Longint;
  std::vector<std::int64_t> numbers;
  std::vector<double> reals;
  std::vector<std::string> texts;

  static Value Nil() { return {}; }
  static Value Int(std::int64_t v) {
    Value x;
    x.kind = Kind::Integer;
    x.integer = v;
    return x;
  }
  static Value Bool(bool v) {
    Value x;
    x.kind = Kind::Boolean;
    x.boolean = v;
    return x;
  }
  static Value Text(std::string utf8) {
    Value x;
    x.kind = Kind::Text;
    x.bytes = std::move(utf8);
    return x;
  }
  static Value Utf16Text(std::string units) {
    Value x = Text(std::move(units));
    x.utf16 = true;
    return x;
  }
  static Value Blob(std::string bytes) {
    Value x;
    x.kind = Kind::Blob;
    x.bytes = std::move(bytes);
    return x;
  }
  static Value Date(int day, int month, int year) {
    Value x;
    x.kind = Kind::Date;
    x.day = static_cast<std::int16_t>(day);
    x.month = static_cast<std::int16_t>(month);
    x.year = static_cast<std::int16_t>(year);
    return x;
  }
  static Value Picture(PictureValue p) {
    Value x;
    x.kind = Kind::Picture;
    x.picture = std::move(p);
    return x;
  }
  static Value Array(ArrayKind k) {
    Value x;
    x.kind = Kind::Array;
    x.arrayKind = k;
    return x;
  }
};

struct CallOutcome {
  Value result;                // Nil for a command without result
  std::vector<Value> outputs;  // every out and in/out parameter, in order
};

}  // namespace uvo::sim
