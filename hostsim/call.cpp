// Calling a command by name: the stand-in lays out each argument in the
// host's storage for its type, calls the entry point, reads back the result
// and every out and in/out parameter, and releases everything it made.
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>

#include "host.h"
#include "unicode_runs.h"

namespace uvo::sim {

// Storage for the arguments of one call: slot i holds an argument in its raw form, and pointers[i]
// its address, which is the list the entry point receives. With few arguments these addresses lie
// inside the frame itself, so a frame must stay where it was built and not be copied. Call keeps
// it as a local.
struct Host::Frame {
  // 32 bytes, aligned, per argument: enough for any storage form.
  struct alignas(8) Slot {
    std::uint8_t bytes[32];
  };
  // Most commands take a few arguments: their storage lives in the frame
  // itself, so that a call costs no allocation of its own.
  static constexpr std::size_t kInline = 12;
  // Twelve arguments still fit inline; thirteen move both lists to the heap. The vectors get their
  // full size before their addresses are taken and are never resized later, which would leave the
  // pointers dangling.
  explicit Frame(std::size_t n) : count(n) {
    if (n > kInline) {
      heapSlots.resize(n);
      heapPointers.resize(n);
    }
    Slot* s = n > kInline ? heapSlots.data() : inlineSlots;
    void** p = n > kInline ? heapPointers.data() : inlinePointers;
    // Only the n slots in use are cleared. BuildArgument often writes fewer bytes than a slot has,
    // for example 2 of 32 for an Integer, and the rest then reads as zero.
    std::memset(static_cast<void*>(s), 0, n * sizeof(Slot));
    for (std::size_t i = 0; i < n; ++i) p[i] = s[i].bytes;
    slots = s;
    pointers = p;
  }
  std::size_t count;
  Slot* slots;
  void** pointers;
  Slot inlineSlots[kInline];
  void* inlinePointers[kInline];
  std::vector<Slot> heapSlots;
  std::vector<void*> heapPointers;
};

namespace {

abi::ValueKind ArrayKindOf(ArrayKind kind) {
  switch (kind) {
    case ArrayKind::Longint: return abi::kKindLongintArray;
    case ArrayKind::Integer: return abi::kKindIntegerArray;
    case ArrayKind::Text: return abi::kKindTextArray;
    case ArrayKind::Real: return abi::kKindRealArray;
  }
  return abi::kKindLongintArray;
}

// Used only when the caller's value is not an array and so has no element kind of its own. A
// NumberArray, which fixes no kind, becomes Longint.
ArrayKind DefaultArrayKind(ParamType type) {
  switch (type) {
    case ParamType::IntegerArray: return ArrayKind::Integer;
    case ParamType::TextArray: return ArrayKind::Text;
    case ParamType::RealArray: return ArrayKind::Real;
    default: return ArrayKind::Longint;
  }
}

// Descriptions of results as if they were out parameters, so that Call can read and release them
// with the same two methods as the arguments.
const ParamDesc kTextResult{"result", ParamType::Text, Direction::Out};
const ParamDesc kBlobResult{"result", ParamType::Blob, Direction::Out};
const ParamDesc kPictureResult{"result", ParamType::Picture, Direction::Out};

bool IsArray(ParamType type) {
  return type == ParamType::LongintArray || type == ParamType::IntegerArray || type == ParamType::TextArray ||
         type == ParamType::RealArray || type == ParamType::NumberArray;
}

// Any kind other than Boolean and Integer counts as 0, so a mismatched argument does not stop the
// call.
std::int64_t AsInteger(const Value& v) {
  if (v.kind == Value::Kind::Boolean) return v.boolean ? 1 : 0;
  return v.kind == Value::Kind::Integer ? v.integer : 0;
}

}  // namespace

// Builds the host's array record: a count and a handle with the elements one after another,
// preceded by an element 0 that the count leaves out. The kind of the caller's value wins over the
// declared type. The handle, and each text in it, must be given back through ReleaseArray.
abi::ValueRecord Host::MakeArray(ParamType type, const Value& value) {
  const ArrayKind kind = value.kind == Value::Kind::Array ? value.arrayKind : DefaultArrayKind(type);
  abi::ValueRecord record{};
  record.kind = ArrayKindOf(kind);
  // Longint and Integer arrays both keep their elements in numbers, so only text and real need a
  // list of their own.
  const std::size_t count = kind == ArrayKind::Text ? value.texts.size()
                            : kind == ArrayKind::Real ? value.reals.size()
                                                      : value.numbers.size();
  const int width = abi::ArrayElementWidth(record.kind);
  // Room for element 0, which stays zero. Three elements of width 4 take 16 bytes and start at
  // offsets 4, 8 and 12.
  std::string bytes((count + 1) * static_cast<std::size_t>(width), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* at = reinterpret_cast<std::uint8_t*>(bytes.data()) + (i + 1) * static_cast<std::size_t>(width);
    switch (kind) {
      case ArrayKind::Longint: {
        const auto v = static_cast<std::int32_t>(value.numbers[i]);
        std::memcpy(at, &v, 4);
        break;
      }
      case ArrayKind::Integer: {
        // Only the low 16 bits are kept: 70000 becomes 4464.
        const auto v = static_cast<std::int16_t>(value.numbers[i]);
        std::memcpy(at, &v, 2);
        break;
      }
      case ArrayKind::Real:
        std::memcpy(at, &value.reals[i], 8);
        break;
      case ArrayKind::Text: {
        // Only the text record goes into the block. Its units are a separate allocation, which the
        // array now owns.
        abi::HostText text = NewText(Utf8ToUtf16(value.texts[i]));
        std::memcpy(at, &text, sizeof text);
        break;
      }
    }
  }
  abi::ArrayValue array{static_cast<std::int32_t>(count), NewHandle(bytes)};
  std::memcpy(&record.value.array, &array, sizeof array);
  return record;
}

// Reads an array back after the command ran. The kind and handle are taken from the record as it
// is now, not from the parameter's type, so a change made by the command shows in the value.
Value Host::ReadArray(const abi::ValueRecord& record) {
  abi::ArrayValue array;
  std::memcpy(&array, &record.value.array, sizeof array);
  Value v;
  switch (record.kind) {
    case abi::kKindIntegerArray: v = Value::Array(ArrayKind::Integer); break;
    case abi::kKindTextArray: v = Value::Array(ArrayKind::Text); break;
    case abi::kKindRealArray: v = Value::Array(ArrayKind::Real); break;
    default: v = Value::Array(ArrayKind::Longint); break;
  }
  const int width = abi::ArrayElementWidth(record.kind);
  // Also guards the division below. The result is then an empty array that still has its kind.
  if (width == 0 || !IsHandle(array.elements)) return v;
  const std::string bytes = HandleBytes(array.elements);
  // One is taken off for element 0. A 16-byte block of width 4 gives 3, so a record claiming 5
  // elements is read only up to 3. An empty block gives -1 and the loop does not run.
  const std::int64_t available = static_cast<std::int64_t>(bytes.size()) / width - 1;
  const std::int64_t count = std::min<std::int64_t>(array.count, available);
  for (std::int64_t i = 1; i <= count; ++i) {
    const char* at = bytes.data() + i * width;
    switch (record.kind) {
      case abi::kKindIntegerArray: {
        std::int16_t x;
        std::memcpy(&x, at, 2);
        v.numbers.push_back(x);
        break;
      }
      case abi::kKindRealArray: {
        double x;
        std::memcpy(&x, at, 8);
        v.reals.push_back(x);
        break;
      }
      case abi::kKindTextArray: {
        abi::HostText text;
        std::memcpy(&text, at, sizeof text);
        std::u16string_view units;
        // The units are followed only if the host knows the pointer as one of its texts. Otherwise
        // an empty string is added, so that later elements keep their index.
        if (text.units != nullptr && text.length > 0 && texts_.Contains(text.units)) {
          units = std::u16string_view(text.units, static_cast<std::size_t>(text.length));
        }
        v.texts.push_back(Utf16ToUtf8(units));
        break;
      }
      default: {
        std::int32_t x;
        std::memcpy(&x, at, 4);
        v.numbers.push_back(x);
        break;
      }
    }
  }
  return v;
}

// Frees the elements before the block that lists them, since the block holds the only pointers to
// their units.
void Host::ReleaseArray(abi::ValueRecord& record) {
  abi::ArrayValue array;
  std::memcpy(&array, &record.value.array, sizeof array);
  if (!IsHandle(array.elements)) return;
  if (record.kind == abi::kKindTextArray) {
    HandleBlock* block = Block(array.elements);
    // Counted from the size of the block and not from the array's count, so element 0 and entries
    // beyond the count are released too. A block of 4 records with a count of 3 gives 4 rounds.
    const std::int64_t n = block->size / static_cast<std::int64_t>(sizeof(abi::HostText));
    for (std::int64_t i = 0; i < n; ++i) {
      abi::HostText text;
      std::memcpy(&text, block->data + i * static_cast<std::int64_t>(sizeof text), sizeof text);
      DisposeText(&text);
    }
  }
  DisposeHandle(array.elements);
  // Leaves the caller's record empty, so that it no longer names the handle just released.
  array = abi::ArrayValue{0, nullptr};
  std::memcpy(&record.value.array, &array, sizeof array);
}

// Writes one argument in its raw form into its slot. Texts, handles, pictures and arrays made here
// belong to the call, and ReleaseArgument gives them back once the command has run.
void Host::BuildArgument(Frame& frame, const ParamDesc& param, const Value& value, std::size_t index) {
  std::uint8_t* storage = frame.slots[index].bytes;
  // An out-only parameter starts empty, except an array (below).
  static const Value kNothing;
  const Value& v = param.direction == Direction::Out && !IsArray(param.type) ? kNothing : value;
  switch (param.type) {
    case ParamType::Longint:
    case ParamType::Time: {
      const auto x = static_cast<std::int32_t>(AsInteger(v));
      std::memcpy(storage, &x, 4);
      break;
    }
    case ParamType::Integer: {
      // Cut to 16 bits, as in an Integer array.
      const auto x = static_cast<std::int16_t>(AsInteger(v));
      std::memcpy(storage, &x, 2);
      break;
    }
    case ParamType::Boolean:
      storage[0] = static_cast<std::uint8_t>(AsInteger(v) != 0 ? 1 : 0);
      break;
    case ParamType::Date: {
      abi::HostDate date{v.day, v.month, v.year};
      std::memcpy(storage, &date, sizeof date);
      break;
    }
    case ParamType::Text: {
      // With utf16 set, bytes holds raw UTF-16 units, two bytes each, so 10 bytes make 5 units.
      // Otherwise the bytes of a Text or a Blob are taken as UTF-8, and any other kind gives an
      // empty text.
      abi::HostText text = v.kind == Value::Kind::Text && v.utf16
                               ? NewText(std::u16string(reinterpret_cast<const char16_t*>(v.bytes.data()), v.bytes.size() / 2))
                               : NewTextFromUtf8(v.kind == Value::Kind::Text || v.kind == Value::Kind::Blob ? v.bytes : "");
      std::memcpy(storage, &text, sizeof text);
      break;
    }
    case ParamType::Blob: {
      abi::HostHandle handle = nullptr;
      // An empty blob still gets a handle, while a value of another kind leaves a null one. The
      // command can tell the two apart.
      if (v.kind == Value::Kind::Blob || v.kind == Value::Kind::Text) handle = NewHandle(v.bytes);
      std::memcpy(storage, &handle, sizeof handle);
      break;
    }
    case ParamType::Picture: {
      abi::HostPicture picture = nullptr;
      if (v.kind == Value::Kind::Picture && !v.picture.empty()) picture = NewPicture(v.picture);
      std::memcpy(storage, &picture, sizeof picture);
      break;
    }
    case ParamType::LongintArray:
    case ParamType::IntegerArray:
    case ParamType::TextArray:
    case ParamType::RealArray:
    case ParamType::NumberArray: {
      // An array is the caller's variable itself, whatever the direction:
      // an out-array comes with the elements it holds, and a command that
      // fails leaves them there.
      abi::ValueRecord record = MakeArray(param.type, v);
      std::memcpy(storage, &record, sizeof record);
      break;
    }
  }
}

// Copies a host text into a value without taking it over. Null, empty and unknown texts all come
// back as an empty Text, already marked with the form the host is set to deliver.
Value Host::TextValue(const abi::HostText& text) const {
  Value v;
  v.kind = Value::Kind::Text;
  v.utf16 = textsAsUtf16_;
  if (text.units == nullptr || text.length <= 0 || !texts_.Contains(text.units)) return v;
  const std::u16string_view units(text.units, static_cast<std::size_t>(text.length));
  if (textsAsUtf16_) {
    // The units are copied as they are, two bytes each, in the form BuildArgument accepts when
    // utf16 is set.
    v.bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
  } else {
    // Most texts are ASCII, narrowed straight into the value.
    v.bytes.resize(units.size());
    // A count short of the full length means a unit outside ASCII was met. The partly filled bytes
    // are then replaced by a proper conversion.
    if (NarrowAscii(units.data(), units.size(), v.bytes.data()) != units.size()) v.bytes = Utf16ToUtf8(units);
  }
  return v;
}

// Copies an argument or a result out of its raw form. Nothing is freed here, so the caller has to
// follow up with ReleaseArgument, or DisposeText for a text result.
Value Host::ReadArgument(const ParamDesc& param, void* storage) {
  switch (param.type) {
    case ParamType::Longint:
    case ParamType::Time: {
      std::int32_t x;
      std::memcpy(&x, storage, 4);
      return Value::Int(x);
    }
    case ParamType::Integer: {
      std::int16_t x;
      std::memcpy(&x, storage, 2);
      return Value::Int(x);
    }
    case ParamType::Boolean:
      // Only the lowest bit counts: 3 reads as true and 2 as false.
      return Value::Bool((*static_cast<std::uint8_t*>(storage) & 1) != 0);
    case ParamType::Date: {
      abi::HostDate d;
      std::memcpy(&d, storage, sizeof d);
      return Value::Date(d.day, d.month, d.year);
    }
    case ParamType::Text: {
      abi::HostText text;
      std::memcpy(&text, storage, sizeof text);
      return TextValue(text);
    }
    case ParamType::Blob: {
      abi::HostHandle handle;
      std::memcpy(&handle, storage, sizeof handle);
      if (handle == nullptr || !IsHandle(handle)) return Value::Nil();
      // With a sink set, the blob is handed over straight from the host's block, sparing a copy.
      // The value returned has no content: it is marked as delivered and carries the sink's answer
      // in integer. The view is good only during the sink's call, because the block is released
      // soon after.
      if (blobSink_ != nullptr) {
        const HandleBlock* block = Block(handle);
        Value delivered = Value::Blob({});
        delivered.delivered = true;
        delivered.integer = blobSink_(blobSinkContext_, std::string_view(reinterpret_cast<const char*>(block->data),
                                                                          static_cast<std::size_t>(block->size)));
        return delivered;
      }
      return Value::Blob(HandleBytes(handle));
    }
    case ParamType::Picture: {
      abi::HostPicture picture;
      std::memcpy(&picture, storage, sizeof picture);
      if (picture == nullptr) return Value::Nil();
      PictureValue content = PictureContent(picture);
      // A picture without content gives the same value as no picture at all.
      return content.empty() ? Value::Nil() : Value::Picture(std::move(content));
    }
    default: {
      abi::ValueRecord record;
      std::memcpy(&record, storage, sizeof record);
      return ReadArray(record);
    }
  }
}

// Gives back whatever the storage holds now, which need not be what BuildArgument put there, since
// a command may have replaced it. Numbers, booleans and dates own nothing and fall to the default.
void Host::ReleaseArgument(const ParamDesc& param, void* storage) {
  switch (param.type) {
    case ParamType::Text: {
      abi::HostText text;
      std::memcpy(&text, storage, sizeof text);
      DisposeText(&text);
      break;
    }
    case ParamType::Blob: {
      abi::HostHandle handle;
      std::memcpy(&handle, storage, sizeof handle);
      if (handle != nullptr) DisposeHandle(handle);
      break;
    }
    case ParamType::Picture: {
      abi::HostPicture picture;
      std::memcpy(&picture, storage, sizeof picture);
      if (picture != nullptr) DisposePicture(picture);
      break;
    }
    case ParamType::LongintArray:
    case ParamType::IntegerArray:
    case ParamType::TextArray:
    case ParamType::RealArray:
    case ParamType::NumberArray: {
      abi::ValueRecord record;
      std::memcpy(&record, storage, sizeof record);
      ReleaseArray(record);
      break;
    }
    default:
      break;
  }
}

CallOutcome Host::Call(std::string_view name, const std::vector<Value>& arguments) {
  const CommandDesc* command = description_.Find(name);
  if (command == nullptr) throw std::runtime_error("no command named " + std::string(name));
  return Call(*command, arguments);
}

CallOutcome Host::Call(const CommandDesc& command, const std::vector<Value>& arguments) {
  return Call(command, std::span<const Value>(arguments));
}

CallOutcome Host::Call(const CommandDesc& command, std::span<const Value> arguments) {
  return Call(command, arguments, nullptr, nullptr);
}

// The call all other overloads end in. It builds every argument, enters the command, reads and
// releases the result, and then does the same for the parameters in order. Values are copied out
// before their storage is released, so the outcome does not depend on the frame.
CallOutcome Host::Call(const CommandDesc& command, std::span<const Value> arguments, BlobSink sink, void* context) {
  const std::size_t n = command.parameters.size();
  Frame frame(n);
  static const Value kOmitted;
  for (std::size_t i = 0; i < n; ++i) {
    // Arguments missing at the end are built from an empty value, and surplus ones are ignored.
    BuildArgument(frame, command.parameters[i], i < arguments.size() ? arguments[i] : kOmitted, i);
  }

  // The result slot: a text result arrives as the address of a text record
  // the host prepared (made only for a command with a text result).
  abi::HostText resultText{};
  alignas(8) std::uint8_t slot[8] = {};
  if (command.result == ResultType::Text) {
    // The slot holds the address of this local and not the text itself, so the record has to live
    // until the result has been read below.
    resultText = NewText(u"");
    abi::HostText* address = &resultText;
    std::memcpy(slot, &address, sizeof address);
  }

  Entry(command.number, frame.pointers, slot);
  // From here on nothing gives the turn away: the sink cannot meet
  // another process's call.
  blobSink_ = sink;
  blobSinkContext_ = context;

  CallOutcome outcome;
  switch (command.result) {
    case ResultType::None:
      break;
    case ResultType::Longint: {
      std::int64_t wide;
      std::memcpy(&wide, slot, 8);
      // Only the low 32 bits are the result: a slot of 0x1FFFFFFFF gives -1.
      outcome.result = Value::Int(static_cast<std::int32_t>(wide));
      break;
    }
    case ResultType::Text: {
      // Read from the prepared record, since the slot only points to it. Blob and picture results
      // lie in the slot themselves.
      outcome.result = ReadArgument(kTextResult, &resultText);
      DisposeText(&resultText);
      break;
    }
    case ResultType::Blob: {
      // The result is read before the parameters, so a sink receives a blob result ahead of any
      // blob parameters.
      outcome.result = ReadArgument(kBlobResult, slot);
      ReleaseArgument(kBlobResult, slot);
      break;
    }
    case ResultType::Picture: {
      outcome.result = ReadArgument(kPictureResult, slot);
      ReleaseArgument(kPictureResult, slot);
      break;
    }
  }

  std::size_t writes = 0;
  for (const ParamDesc& param : command.parameters) writes += param.Writes() ? 1 : 0;
  outcome.outputs.reserve(writes);
  for (std::size_t i = 0; i < n; ++i) {
    // Outputs are packed in parameter order: if only parameters 1 and 3 write, they become outputs
    // 0 and 1. The release on the next line covers input parameters as well, as all of them were
    // built for this call.
    if (command.parameters[i].Writes()) outcome.outputs.push_back(ReadArgument(command.parameters[i], frame.slots[i].bytes));
    ReleaseArgument(command.parameters[i], frame.slots[i].bytes);
  }
  // The sink and its context belong to the caller of this one call, so no pointer to them is kept.
  blobSink_ = nullptr;
  blobSinkContext_ = nullptr;
  return outcome;
}

}  // namespace uvo::sim
