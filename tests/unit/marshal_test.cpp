// Argument and text marshalling: conversions in every character set, the BLOB
// helpers, array resizing and file-name shortening, against the stand-in host.
#include <algorithm>
#include <cstring>

#include "host/host_bridge.h"
#include "host/marshal.h"
#include "platform/files.h"
#include "support/host_fixture.h"
#include "support/test_system.h"

namespace uvo::test {
namespace {

class MarshalTest : public HostTest {
 protected:
  // The caller owns the result. A test disposes of it, or passes it to StoreBLOBParameter, which
  // on success either keeps it in the argument or copies its bytes and disposes of it.
  abi::HostHandle Handle(std::string_view bytes) { return host().NewHandle(bytes); }
};

TEST_F(MarshalTest, TextToBytesCountsUpToTheFirstZeroUnitAndEndsWithAZeroByte) {
  const char16_t units[] = u"abc\0def";
  // The length -1 asks for counting: the array has eight units with its terminator, but the zero
  // after "abc" ends the text at three.
  const std::string bytes = TextToBytes(units, -1, abi::kCharsetUTF8);
  EXPECT_EQ(bytes, "abc");
  EXPECT_EQ(bytes.c_str()[3], '\0');
}

TEST_F(MarshalTest, UnusableInputGivesTheEmptyByteText) {
  const char16_t units[] = u"abc";
  // Character set codes 0, 9999 and 12345 name no set the converters know. The length 0x40000000
  // is far more than the four units in the array, so it has to be refused before anything is read.
  EXPECT_EQ(TextToBytes(units, 3, 0), "");
  EXPECT_EQ(TextToBytes(units, 3, 9999), "");
  EXPECT_EQ(TextToBytes(nullptr, 3, abi::kCharsetUTF8), "");
  EXPECT_EQ(TextToBytes(units, 0, abi::kCharsetUTF8), "");
  EXPECT_EQ(TextToBytes(units, 0x40000000, abi::kCharsetUTF8), "");
  EXPECT_EQ(BytesToText(nullptr, 5, abi::kCharsetUTF8), u"");
  EXPECT_EQ(BytesToText("abc", 0, abi::kCharsetUTF8), u"");
  EXPECT_EQ(BytesToText("abc", 3, 12345), u"");
  EXPECT_EQ(BytesToBytes("abc", 3, abi::kCharsetUTF8, 12345), "");
}

TEST_F(MarshalTest, EveryCharsetConvertsBothWays) {
  // The first text ends in a character outside the BMP: two UTF-16 units, four UTF-8 bytes. The
  // ISO-8859-1 row uses ÿ because that set has no euro sign. The UTF-16 row is low byte first, and
  // its explicit length keeps the zero byte.
  struct Case {
    std::int32_t code;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {abi::kCharsetUTF8, u"é€𝄞", "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E"},
      {abi::kCharsetDefault, u"é€", "\xE9\x80"},         // windows-1252
      {abi::kCharsetSecond, u"é€", "\x8E\xDB"},          // Mac Roman
      {abi::kCharsetSystem, u"éÿ", "\xE9\xFF"},          // ISO-8859-1
      {abi::kCharsetUTF16, u"é", std::string("\xE9\x00", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextToBytes(c.text, c.code), c.bytes) << c.code;
    EXPECT_EQ(BytesToText(c.bytes, c.code), c.text) << c.code;
  }
}

TEST_F(MarshalTest, CharactersASetCannotHoldBecomeQuestionMarks) {
  EXPECT_EQ(TextToBytes(u"a€b", abi::kCharsetSystem), "a?b");
  EXPECT_EQ(TextToBytes(u"漢", abi::kCharsetDefault), "?");
  // Conversion goes by character and not by byte: the three UTF-8 bytes of the euro sign become
  // the single byte 80 of windows-1252.
  EXPECT_EQ(BytesToBytes("\xE2\x82\xAC", 3, abi::kCharsetUTF8, abi::kCharsetDefault), "\x80");
}

TEST_F(MarshalTest, BytesToBytesWithEqualCodesCopiesZeroBytesToo) {
  const std::string in("a\0b\0", 4);
  // With an explicit length of 4 both zero bytes are copied. With -1, as in the next call, the
  // first zero byte ends the input and only "a" is left.
  EXPECT_EQ(BytesToBytes(in.data(), 4, abi::kCharsetUTF8, abi::kCharsetUTF8), in);
  EXPECT_EQ(BytesToBytes(in.data(), -1, abi::kCharsetUTF8, abi::kCharsetUTF8), "a");
}

TEST_F(MarshalTest, AFailedHostConversionGivesTheEmptyResultAndSetsTheLastHostError) {
  // Only the next conversion is refused, with error -108. The second call succeeds and sets the
  // last error back to 0, so a caller has to read the error before it converts again.
  host().FailNth(sim::HostOp::ConvertCharset, 1, 1, -108);
  EXPECT_EQ(TextToBytes(u"abc", abi::kCharsetUTF8), "");
  EXPECT_EQ(host::LastHostError(), -108);
  EXPECT_EQ(TextToBytes(u"abc", abi::kCharsetUTF8), "abc");
  EXPECT_EQ(host::LastHostError(), 0);
}

TEST_F(MarshalTest, AppendSetAndCopyBLOB) {
  abi::HostHandle a = Handle("abc");
  abi::HostHandle b = Handle("xyz");
  // The result is the new size of the whole BLOB, 3 + 2 = 5, not the number of bytes added. Adding
  // nothing therefore gives 5 again, while a null handle or null bytes give 0 and leave the
  // content alone.
  EXPECT_EQ(AppendBLOBBytes(a, "de", 2), 5);
  EXPECT_EQ(AppendBLOBBytes(a, "", 0), 5);
  EXPECT_EQ(AppendBLOBBytes(nullptr, "de", 2), 0);
  EXPECT_EQ(AppendBLOBBytes(a, nullptr, 2), 0);
  EXPECT_EQ(host().HandleBytes(a), "abcde");
  EXPECT_EQ(SetBLOBBytes(a, "12", 2), 2);
  EXPECT_EQ(host().HandleBytes(a), "12");
  EXPECT_EQ(CopyBLOB(a, b), 2);
  EXPECT_EQ(host().HandleBytes(b), "12");
  // A null source counts as an empty one: the destination loses its bytes. A null destination,
  // tried below, also gives 0.
  EXPECT_EQ(CopyBLOB(nullptr, b), 0);
  EXPECT_EQ(host().HandleBytes(b), "");
  EXPECT_EQ(CopyBLOB(a, a), 2);  // onto itself: unchanged, not emptied
  EXPECT_EQ(host().HandleBytes(a), "12");
  EXPECT_EQ(CopyBLOB(a, nullptr), 0);
  host().DisposeHandle(a);
  host().DisposeHandle(b);
}

TEST_F(MarshalTest, AppendKeepsTheOldContentWhenTheHostCannotGrowTheHandle) {
  abi::HostHandle a = Handle("abc");
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  EXPECT_EQ(AppendBLOBBytes(a, "de", 2), kBLOBFailed);
  // Fired shows that the planned failure was really met, so the result cannot have come from some
  // other path.
  EXPECT_EQ(host().Fired(sim::HostOp::SetHandleSize), 1);
  EXPECT_EQ(host().HandleBytes(a), "abc");
  host().DisposeHandle(a);
}

TEST_F(MarshalTest, EveryBLOBHelperReportsARefusedLock) {
  // Each helper meets a host that resizes but will not lock: the failure and
  // the host's error come back, and the handle holds no half-written bytes.
  abi::HostHandle a = Handle("abc");
  abi::HostHandle b = Handle("xyz");
  // By the time the lock is refused the handle may already have grown to 5 bytes, so an append has
  // to bring it back to the 3 it had.
  host().FailNth(sim::HostOp::LockHandle, 1, 1, -117);
  EXPECT_EQ(AppendBLOBBytes(a, "de", 2), kBLOBFailed);
  EXPECT_EQ(host::LastHostError(), -117);
  EXPECT_EQ(host().HandleBytes(a), "abc");

  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_EQ(SetBLOBBytes(a, "12345", 5), kBLOBFailed);
  EXPECT_EQ(host::LastHostError(), sim::kErrMemory);
  EXPECT_EQ(host().HandleBytes(a), "");

  ASSERT_EQ(SetBLOBBytes(a, "12", 2), 2);
  // Whichever lock fails, the destination ends up empty and the source keeps its "12".
  for (int nth : {1, 2}) {  // the source's lock, then the destination's
    host().FailNth(sim::HostOp::LockHandle, nth);
    EXPECT_EQ(CopyBLOB(a, b), kBLOBFailed) << nth;
    EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1) << nth;
    EXPECT_EQ(host().HandleBytes(b), "") << nth;
    EXPECT_EQ(host().HandleBytes(a), "12") << nth;
  }

  abi::HostHandle slot = Handle("old bytes");
  // Parameters are passed by address: argument 1 is entry 0 of the array, and that entry points to
  // the variable holding the handle.
  void* parameters[1] = {&slot};
  std::int64_t result = 0;
  CommandCall call(parameters, &result);
  host().FailNth(sim::HostOp::LockHandle, 1);
  // The argument already has a handle, so the new bytes must be copied into it, which needs the
  // lock. On refusal the old bytes are gone too, and the same call object can be used for another
  // try.
  EXPECT_FALSE(StoreBLOBParameter(call, 1, Handle("new")));
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_EQ(host().HandleBytes(slot), "");
  EXPECT_TRUE(StoreBLOBParameter(call, 1, Handle("new")));
  EXPECT_EQ(host().HandleBytes(slot), "new");
  host().DisposeHandle(slot);
  host().DisposeHandle(a);
  host().DisposeHandle(b);
}

TEST_F(MarshalTest, AppendStopsAtTheLargestBLOB) {
  abi::HostHandle big = host::HostNewHandle(2147483640);
  ASSERT_NE(big, nullptr);
  const char twenty[20] = "0123456789abcdefghi";
  // From 2147483640 there is room for 7 more bytes up to 2147483647. The other 13 are dropped, and
  // the result is the full size, not kBLOBFailed.
  EXPECT_EQ(AppendBLOBBytes(big, twenty, 20), 2147483647);
  EXPECT_EQ(host::HostGetHandleSize(big), 2147483647);
  {
    // The lock has its own scope so that it ends before the handle is disposed of. Only the 7
    // bytes at the old end are compared.
    LockedHandle locked(big);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(locked.data()) + 2147483640, 7), "0123456");
  }
  host::HostDisposeHandle(big);
}

TEST_F(MarshalTest, StoreBLOBParameter) {
  // An argument without a handle takes the new handle itself.
  abi::HostHandle slot = nullptr;
  void* parameters[1] = {&slot};
  CommandCall call(parameters, nullptr);
  abi::HostHandle fresh = Handle("new");
  StoreBLOBParameter(call, 1, fresh);
  EXPECT_EQ(slot, fresh);
  EXPECT_EQ(host().HandleBytes(slot), "new");

  // An argument with a handle keeps it; the new handle's bytes are copied and it is disposed.
  const auto before = host().Live().handles;
  abi::HostHandle other = Handle("other bytes");
  StoreBLOBParameter(call, 1, other);
  EXPECT_EQ(slot, fresh);
  EXPECT_EQ(host().HandleBytes(slot), "other bytes");
  EXPECT_EQ(host().Live().handles, before);
  host().DisposeHandle(slot);
}

abi::ValueRecord TextArray(sim::Host& host, std::initializer_list<std::u16string_view> texts) {
  // The handle has one element more than the count, because element 0 exists but is not counted.
  // It stays all zero here, and the texts start at element 1. To release the array, resize it to
  // 0, which frees the texts, then dispose of the element handle.
  std::string bytes((texts.size() + 1) * sizeof(abi::HostText), '\0');
  std::size_t i = 1;
  for (auto t : texts) {
    abi::HostText text = host.NewText(t);
    std::memcpy(bytes.data() + i++ * sizeof text, &text, sizeof text);
  }
  abi::ValueRecord record{};
  record.kind = abi::kKindTextArray;
  abi::ArrayValue value{static_cast<std::int32_t>(texts.size()), host.NewHandle(bytes)};
  std::memcpy(&record.value.array, &value, sizeof value);
  return record;
}

std::int32_t Count(const abi::ValueRecord& record) {
  abi::ArrayValue value;
  // The value is copied out of the record, so it is a snapshot: read it again after each resize.
  std::memcpy(&value, &record.value.array, sizeof value);
  return value.count;
}

abi::HostHandle Elements(const abi::ValueRecord& record) {
  abi::ArrayValue value;
  // The record still owns the handle returned here.
  std::memcpy(&value, &record.value.array, sizeof value);
  return value.elements;
}

abi::HostText Element(sim::Host& host, const abi::ValueRecord& record, int i) {
  abi::ArrayValue value;
  std::memcpy(&value, &record.value.array, sizeof value);
  // The index counts element 0, so text 1 is at i = 1. The result is a bitwise copy that shares
  // its units with the array's element: it must not be disposed of, and it is stale once that
  // element is released.
  const std::string bytes = host.HandleBytes(value.elements);
  abi::HostText text;
  std::memcpy(&text, bytes.data() + i * sizeof text, sizeof text);
  return text;
}

TEST_F(MarshalTest, ShrinkingATextArrayReleasesTheTextsBeyondTheNewCount) {
  abi::ValueRecord array = TextArray(host(), {u"one", u"two", u"three", u"four", u"five"});
  const auto texts = host().Live().texts;
  // Texts 3 to 5 are released, and the handle shrinks to three elements: element 0 and the two
  // that stay.
  HostResizeArray(&array, 2);
  EXPECT_EQ(host().Live().texts, texts - 3);
  EXPECT_EQ(Count(array), 2);
  EXPECT_EQ(std::u16string_view(Element(host(), array, 2).units), u"two");
  EXPECT_EQ(host().HandleBytes(Elements(array)).size(), 3 * sizeof(abi::HostText));

  HostResizeArray(&array, 4);  // growing gives empty texts
  EXPECT_EQ(Count(array), 4);
  EXPECT_TRUE(Element(host(), array, 4).units == nullptr);

  // The count may change only after the handle has grown; otherwise it would promise elements that
  // the handle does not hold.
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  HostResizeArray(&array, 10);  // the host cannot grow it: the count stays
  EXPECT_EQ(Count(array), 4);

  // Elements that cannot be locked are neither zeroed nor released: the
  // array stays as it was.
  host().FailNth(sim::HostOp::LockHandle, 1);
  EXPECT_FALSE(HostResizeArray(&array, 10));
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_EQ(Count(array), 4);
  // Five elements are numbers 0 to 4, the size from before the call, so no growth is left behind
  // by the refused lock.
  EXPECT_EQ(host().HandleBytes(Elements(array)).size(), 5 * sizeof(abi::HostText));
  host().FailNth(sim::HostOp::LockHandle, 1);
  const auto live = host().Live().texts;
  // Shrinking to 1 would release "two". The unchanged number of live texts and the readable
  // element below show that nothing was released before the lock was obtained.
  EXPECT_FALSE(HostResizeArray(&array, 1));
  EXPECT_EQ(host().Fired(sim::HostOp::LockHandle), 1);
  EXPECT_EQ(Count(array), 4);
  EXPECT_EQ(host().Live().texts, live);
  EXPECT_EQ(std::u16string_view(Element(host(), array, 2).units), u"two");

  EXPECT_FALSE(HostResizeArray(&array, -1));
  EXPECT_EQ(Count(array), 4);
  // Size 0 releases the texts that were left, so all five from the start are gone. The handle
  // itself remains, with element 0, and is disposed of separately.
  EXPECT_TRUE(HostResizeArray(&array, 0));
  EXPECT_EQ(host().Live().texts, texts - 5);
  host().DisposeHandle(Elements(array));
}

TEST_F(MarshalTest, ResizingALongintArrayZeroesNewElements) {
  abi::ValueRecord record{};
  record.kind = abi::kKindLongintArray;
  // The 99 is element 0, so the count of 2 covers 7 and 8. Growing to 4 gives (4 + 1) * 4 = 20
  // bytes, with the old values in place and zeros after them.
  const std::int32_t elements[3] = {99, 7, 8};
  abi::ArrayValue value{2, host().NewHandle(std::string_view(reinterpret_cast<const char*>(elements), 12))};
  std::memcpy(&record.value.array, &value, sizeof value);
  HostResizeArray(&record, 4);
  const std::string bytes = host().HandleBytes(Elements(record));
  ASSERT_EQ(bytes.size(), 20u);
  std::int32_t grown[5];
  std::memcpy(grown, bytes.data(), 20);
  EXPECT_EQ(grown[1], 7);
  EXPECT_EQ(grown[2], 8);
  EXPECT_EQ(grown[3], 0);
  EXPECT_EQ(grown[4], 0);
  host().DisposeHandle(Elements(record));

  abi::ValueRecord notAnArray{};
  notAnArray.kind = abi::kKindLongint;
  HostResizeArray(&notAnArray, 3);  // nothing happens
  EXPECT_EQ(notAnArray.kind, abi::kKindLongint);
}

// An array record of `kind` whose handle holds `bytes` (element 0 first)
// and whose count says `count`.
abi::ValueRecord RawArray(sim::Host& host, std::uint8_t kind, std::int32_t count, std::string_view bytes) {
  abi::ValueRecord record{};
  record.kind = kind;
  abi::ArrayValue value{count, host.NewHandle(bytes)};
  std::memcpy(&record.value.array, &value, sizeof value);
  return record;
}

TEST_F(MarshalTest, NumberArraysReadElementsOneToCountAndNeverPastTheHandle) {
  // The -99 stands in element 0 and would appear in the results if reading began one element too
  // early.
  const std::int32_t longints[4] = {-99, 7, -8, 2147483647};
  const std::int16_t integers[4] = {-99, 7, -8, 32767};
  // The array is taken by reference, so sizeof gives the size of the whole array and not that of a
  // pointer.
  const auto bytes = [](const auto& a) { return std::string_view(reinterpret_cast<const char*>(a), sizeof a); };
  // The handle's size limits the count. Sixteen bytes hold 4 longints, less element 0 makes 3,
  // even when the count says 1000. Ten bytes hold 2 whole longints, so one value is read and the 2
  // bytes left over are ignored.
  const struct {
    const char* name;
    std::uint8_t kind;
    std::string_view bytes;
    std::int32_t count;
    std::vector<std::int32_t> expected;
  } cases[] = {
      {"longint", abi::kKindLongintArray, bytes(longints), 3, {7, -8, 2147483647}},
      {"integer, sign-extended", abi::kKindIntegerArray, bytes(integers), 3, {7, -8, 32767}},
      {"count beyond the handle", abi::kKindLongintArray, bytes(longints), 1000, {7, -8, 2147483647}},
      {"fewer than the handle holds", abi::kKindIntegerArray, bytes(integers), 1, {7}},
      {"count 0", abi::kKindLongintArray, bytes(longints), 0, {}},
      {"negative count", abi::kKindLongintArray, bytes(longints), -3, {}},
      {"element 0 only", abi::kKindLongintArray, bytes(longints).substr(0, 4), 5, {}},
      {"a partial last element", abi::kKindLongintArray, bytes(longints).substr(0, 10), 5, {7}},
  };
  for (const auto& c : cases) {
    abi::ValueRecord record = RawArray(host(), c.kind, c.count, c.bytes);
    // The 42 shows that old contents are cleared, even when no element is read. The text array
    // below is refused and empties the vector as well.
    std::vector<std::int32_t> values{42};
    EXPECT_TRUE(ReadNumberArray(&record, values)) << c.name;
    EXPECT_EQ(values, c.expected) << c.name;
    host().DisposeHandle(Elements(record));
  }
  abi::ValueRecord texts = TextArray(host(), {u"1"});
  std::vector<std::int32_t> values{42};
  EXPECT_FALSE(ReadNumberArray(&texts, values));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(ReadNumberArray(nullptr, values));
  // Releases the text first, since the handle disposed of next holds only the reference to it.
  HostResizeArray(&texts, 0);
  host().DisposeHandle(Elements(texts));
}

TEST_F(MarshalTest, ArrayElementsWritesOnlyElementsTheHandleHolds) {
  const std::int32_t longints[3] = {-1, -1, -1};
  // The count claims 5 elements, but 12 bytes hold 3 longints, and without element 0 that leaves 2
  // to write.
  abi::ValueRecord record =
      RawArray(host(), abi::kKindLongintArray, 5, std::string_view(reinterpret_cast<const char*>(longints), 12));
  {
    // SetLongint takes the element number, starting at 1. Asking for another kind than the record
    // has gives a count of 0, not an error.
    const ArrayElements elements(&record, abi::kKindLongintArray);
    ASSERT_EQ(elements.Count(), 2u);
    elements.SetLongint(1, 10);
    elements.SetLongint(2, 20);
    const ArrayElements wrongKind(&record, abi::kKindIntegerArray);
    EXPECT_EQ(wrongKind.Count(), 0u);
  }
  const std::string bytes = host().HandleBytes(Elements(record));
  std::int32_t after[3];
  std::memcpy(after, bytes.data(), sizeof after);
  EXPECT_EQ(after[0], -1) << "element 0 is not one of the elements";
  EXPECT_EQ(after[1], 10);
  EXPECT_EQ(after[2], 20);
  host().DisposeHandle(Elements(record));
}

TEST(ShortFileName, Cases) {
  // The result is a length byte followed by the name after the last separator, of either kind. At
  // 16 the 17-character name keeps its extension: 11 characters, "-" and ".txt". At 12 it is
  // simply cut. The length byte is a separate literal where the name begins with "a", which would
  // otherwise be read as part of the hexadecimal escape.
  struct Case {
    const char* path;
    int max;
    std::string expected;
  } cases[] = {
      {"C:\\dir/x.tar.gz", 63, std::string("\x08x.tar.gz")},
      {"averylongname.txt", 16, std::string("\x10") + "averylongna-.txt"},
      {"averylongname.txt", 12, std::string("\x0C") + "averylongnam"},
      {"/a/b/", 10, std::string("\x00", 1)},
      {"noextensionatall", 8, std::string("\x08") + "noextens"},
      {"short", 300, std::string("\x05") + "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortFileName(c.path, c.max), c.expected) << c.path << " " << c.max;
  const std::string longName(300, 'n');
  // One length byte can say 255 at most, so the larger maximum of 400 is cut to that, and 1 + 255
  // gives 256 bytes.
  const std::string cut = ShortFileName(longName, 400);
  EXPECT_EQ(cut.size(), 256u);
  // The cast is needed where char is signed, since the byte FF would then compare as -1.
  EXPECT_EQ(static_cast<unsigned char>(cut[0]), 255);
}

// "/" stays on a system whose separator it is, and becomes "\" on Windows.
TEST(NormalisePath, GivesThePlatformsSeparator) {
  // The "." and ".." parts stay in the expected path: only separators are exchanged, and nothing
  // is resolved or shortened.
  std::u16string expected = u"/tmp/a b/./c/../d.txt";
  std::replace(expected.begin(), expected.end(), u'/', platform::DirectorySeparator());
  EXPECT_EQ(NormalisePath(u"/tmp/a b/./c/../d.txt"), expected);
}

}  // namespace
}  // namespace uvo::test

namespace uvo::test {
namespace {

// SetTextFromBytes says whether it made the text: bytes that make no text
// (more than a text can hold, or a conversion the host refused) give false
// and the empty text, so that a caller can keep the bytes.
TEST_F(MarshalTest, SetTextFromBytesTellsATextItCouldNotMake) {
  abi::HostText text = host().NewTextFromUtf8("old");
  // The line break comes through as it was, both CR and LF.
  EXPECT_TRUE(SetTextFromBytes(&text, "line\r\n", abi::kCharsetUTF8));
  EXPECT_EQ(TextView(&text), u"line\r\n");
  // Empty input is a success, so the result, and not the emptiness of the text, tells a caller
  // whether the bytes were converted.
  EXPECT_TRUE(SetTextFromBytes(&text, "", abi::kCharsetUTF8)) << "no bytes: the empty text";
  EXPECT_TRUE(TextView(&text).empty());
  // 1073741823 bytes would need more UTF-16 room than a text has; the
  // mapping is never read (its pages are never touched).
  constexpr std::size_t kTooMany = 1073741823;
  const UntouchedPages pages(kTooMany);
  ASSERT_NE(pages.data(), nullptr);
  EXPECT_FALSE(SetTextFromBytes(&text, std::string_view(pages.data(), kTooMany), abi::kCharsetUTF8));
  EXPECT_TRUE(TextView(&text).empty());
  host().FailNth(sim::HostOp::ConvertCharset, 1);
  EXPECT_FALSE(SetTextFromBytes(&text, "abc", abi::kCharsetDefault)) << "a refused conversion";
  EXPECT_EQ(host().Fired(sim::HostOp::ConvertCharset), 1);
  host().ClearFailures();
  host().DisposeText(&text);
}

}  // namespace
}  // namespace uvo::test
