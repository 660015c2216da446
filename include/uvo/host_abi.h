// The binary interface between a 4D-style host and the UVO plug-in.
//
// This is the contract both sides are written against: the exported entry
// point, the init record, the host call-back and its call record, and the
// storage the host uses for every argument type. The plug-in reads it to talk
// to whichever host loads it; the host stand-in reads it to be that host.
// Nothing else crosses between the two.
#pragma once

#include <cstdint>

namespace uvo::abi {

// --- Opaque host objects -------------------------------------------------
struct HostHandleTag;
struct HostPictureTag;
using HostHandle = HostHandleTag*;    // resizable memory block owned by the host
using HostPicture = HostPictureTag*;  // picture owned by the host

// --- Entry point ---------------------------------------------------------
// FourDPackex(selector, parameters, data (never read), result slot)
using EntryPoint = void (*)(std::int32_t selector, void* parameters, void* data, void* result);
inline constexpr const char* kEntryPointName = "FourDPackex";

inline constexpr std::int32_t kInitEvent = -1;
inline constexpr std::int32_t kDeinitEvent = -2;
inline constexpr std::int32_t kEarlyInitEvent = -200;

struct HostCallRecord;
using HostCallback = void (*)(std::int32_t selector, HostCallRecord* record);

// Init record handed with -1 and -200. Only three fields are read or written;
// the rest belongs to the host.
inline constexpr int kInitHostVersionOffset = 0;        // int32, host to plug-in
inline constexpr int kInitInterfaceVersionOffset = 20;  // int32, plug-in to host
inline constexpr int kInitCallbackOffset = 24;          // HostCallback, host to plug-in
inline constexpr int kInitRecordSize = 64;

// --- Host text record ----------------------------------------------------
// Length in UTF-16 units, pointer to 0-terminated units, 8 bytes the host
// keeps for itself. Packed: text arrays store records 20 bytes apart.
#pragma pack(push, 1)
struct HostText {
  std::int32_t length;
  char16_t* units;
  std::uint8_t hostReserved[8];
};
#pragma pack(pop)
static_assert(sizeof(HostText) == 20);

// --- Value record --------------------------------------------------------
// Kind byte, a 0 byte, then the value in its storage form.
enum ValueKind : std::uint8_t {
  kKindNone = 5,
  kKindLongint = 9,
  kKindPicture = 10,
  kKindNumber4 = 11,      // four-byte number handed back by built-in commands
  kKindRealArray = 14,    // 8-byte reals
  kKindIntegerArray = 15, // 2-byte elements
  kKindLongintArray = 16, // 4-byte elements
  kKindText = 33,
  kKindTextArray = 34,    // HostText elements
};

#pragma pack(push, 1)
struct ArrayValue {
  std::int32_t count;      // elements 1..count; element 0 exists but is not one of them
  HostHandle elements;     // count + 1 elements, element 0 first
};
struct ValueRecord {
  std::uint8_t kind;
  std::uint8_t zero;
  union {
    std::int32_t longint;
    HostPicture picture;
    HostText text;
    ArrayValue array;
    std::uint8_t raw[24];
  } value;
};
#pragma pack(pop)

// Width in bytes of one element of an array kind, 0 for a kind that is not an array.
constexpr int ArrayElementWidth(std::uint8_t kind) {
  switch (kind) {
    case kKindIntegerArray: return 2;
    case kKindLongintArray: return 4;
    case kKindRealArray: return 8;
    case kKindTextArray: return static_cast<int>(sizeof(HostText));
    default: return 0;
  }
}

// --- Argument storage ----------------------------------------------------
// longint, time: int32; integer: int16; boolean: one byte (lowest bit);
// date: three int16 (day, month, year); text: HostText; BLOB: HostHandle;
// picture: HostPicture; array: ValueRecord of an array kind.
struct HostDate {
  std::int16_t day;
  std::int16_t month;
  std::int16_t year;
};

// --- Call-back -----------------------------------------------------------
// One record for every selector. The host sets `error` on every call (0 =
// success). Which of p/n carry what is listed per selector below.
struct HostCallRecord {
  std::int32_t sub;        // sub-operation of kSelHandle
  std::int16_t error;      // out: host error code
  void* p[4];
  std::int64_t n[4];
  std::int64_t result;     // out: numeric result
  void* presult;           // out: object result
};

enum HostSelector : std::int32_t {
  // sub 1 NewHandle:     n0 size                -> presult handle
  // sub 2 DisposeHandle: p0 handle
  // sub 3 SetHandleSize: p0 handle, n0 size
  // sub 4 GetHandleSize: p0 handle              -> result size
  // sub 5 LockHandle:    p0 handle              -> presult bytes
  // sub 6 UnlockHandle:  p0 handle
  kSelHandle = -434,
  kSelSetUnistring = -613,      // p0 HostText*, p1 const char16_t* (0-terminated) or null
  kSelDisposeUnistring = -614,  // p0 HostText*
  kSelNewUnistring = -612,      // p0 const char16_t* (0-terminated), p1 HostText* to fill
  kSelCompareText = -611,       // p0 text units, n0 length, p1 pattern units, n1 length, n2 flag -> result (0 = match)
  kSelConvertCharset = -675,    // p0 source, n0 length, n1 code, p1 destination, n2 capacity, n3 code -> result bytes written
  kSelPictureData = -671,       // p0 picture, n0 representation from 1, p1 handle or null, p2 HostText* type -> error when none
  kSelNewPicture = -617,        // p0 bytes, n0 length -> presult picture
  kSelDisposePicture = -620,    // p0 picture
  kSelExecuteCommand = -636,    // n0 command number, p0 ValueRecord[3], p1 ValueRecord* result
  kSelClearVariable = -410,     // p0 ValueRecord*
  kSelExportData = -26,         // n0 item number -> presult handle (or null)
  kSelImportData = -27,         // p0 handle, n0 item number
  kSelYield = -93,
  kSelIdle = -122,
  kSelCurrentProcess = -91,     // -> result process number
  kSelDelayProcess = -89,       // n0 process number, n1 ticks
};

enum HandleSubOperation : std::int32_t {
  kNewHandle = 1,
  kDisposeHandle = 2,
  kSetHandleSize = 3,
  kGetHandleSize = 4,
  kLockHandle = 5,
  kUnlockHandle = 6,
};

// Character-set codes.
inline constexpr std::int32_t kCharsetUTF16 = 2;
inline constexpr std::int32_t kCharsetUTF8 = 7;
inline constexpr std::int32_t kCharsetDefault = 100;
inline constexpr std::int32_t kCharsetSecond = 1005;
inline constexpr std::int32_t kCharsetSystem = -2;

}  // namespace uvo::abi
