// The host stand-in's answers to the plug-in's host operations: accounting,
// failure injection, text comparison, built-in commands and turn-taking.
#include <unicode/ustring.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/host_bridge.h"
#include "host/marshal.h"
#include "pointer_table.h"
#include "support/host_fixture.h"
#include "unicode_runs.h"

namespace uvo::test {
namespace {

class HostSimTest : public HostTest {};

TEST_F(HostSimTest, CountsLiveObjectsAndCatchesForeignOnes) {
  const sim::LiveObjects start = host().Live();
  abi::HostHandle h = host::HostNewHandle(10);
  abi::HostText t = host::HostNewUnistring(u"abc");
  EXPECT_EQ(host().Live().handles, start.handles + 1);
  EXPECT_EQ(host().Live().texts, start.texts + 1);
  host::HostDisposeHandle(h);
  host::HostDisposeUnistring(&t);
  ExpectSameLive(start, host().Live(), "new and dispose");

  // Disposing again names objects the host no longer knows.
  host::HostDisposeHandle(h);
  EXPECT_EQ(host::LastHostError(), sim::kErrNilHandle);
  EXPECT_EQ(host().Live().misuse, 1);
  host_.reset();  // a clean host for TearDown's check
  host_ = std::make_unique<sim::Host>(UVO_PLUGIN_PATH);
}

// The converter's ASCII runs must give exactly what ICU gives for the whole
// text: mixed texts with unpaired surrogates, invalid and truncated UTF-8
// sequences and 0 units, cut at every kind of boundary.
TEST(HostSimUnicode, RunsConvertExactlyAsICUDoes) {
  std::mt19937 random(7);
  const char16_t units16[] = {u'a', u'Z', u' ', 0, 0x7F, 0x80, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, 0xFFFF};
  const unsigned char bytes8[] = {'a', ' ', 0, 0x7F, 0x80, 0xBF, 0xC0, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F,
                                  0x98, 0x80, 0xED, 0xA0, 0xF5, 0xFF};
  for (int round = 0; round < 3000; ++round) {
    // Long ASCII stretches (the vector path) between short mixed ones.
    const std::size_t n = random() % 80;
    std::u16string text;
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) {
      const bool ascii = random() % 3 != 0;
      text += ascii ? static_cast<char16_t>('a' + random() % 26) : units16[random() % std::size(units16)];
      bytes += ascii ? static_cast<char>('a' + random() % 26) : static_cast<char>(bytes8[random() % std::size(bytes8)]);
    }
    const auto count = static_cast<std::int32_t>(text.size());
    std::string icu8(text.size() * 3 + 1, '\0'), runs8(text.size() * 3 + 1, '\0');
    std::int32_t icuBytes = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(icu8.data(), static_cast<std::int32_t>(icu8.size()), &icuBytes,
                       reinterpret_cast<const UChar*>(text.data()), count, '?', nullptr, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::int64_t runsBytes =
        sim::Utf16ToUtf8Runs(text.data(), count, runs8.data(), static_cast<std::int32_t>(runs8.size()));
    ASSERT_EQ(runsBytes, icuBytes) << "round " << round;
    EXPECT_EQ(runs8.substr(0, static_cast<std::size_t>(runsBytes)), icu8.substr(0, static_cast<std::size_t>(icuBytes)));

    const auto length = static_cast<std::int32_t>(bytes.size());
    std::u16string icu16(bytes.size() + 1, u'\0'), runs16(bytes.size() + 1, u'\0');
    std::int32_t icuUnits = 0;
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(icu16.data()), static_cast<std::int32_t>(icu16.size()), &icuUnits,
                         bytes.data(), length, 0xFFFD, nullptr, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    const std::int64_t runsUnits =
        sim::Utf8ToUtf16Runs(bytes.data(), length, runs16.data(), static_cast<std::int32_t>(runs16.size()));
    ASSERT_EQ(runsUnits, icuUnits) << "round " << round;
    EXPECT_EQ(runs16.substr(0, static_cast<std::size_t>(runsUnits)),
              icu16.substr(0, static_cast<std::size_t>(icuUnits)));
  }
}

// The stand-in's own conversions take a shortcut for ASCII texts: texts
// with and without it give exactly what ICU gives (U+FFFD for what is
// invalid, 0 bytes kept).
TEST_F(HostSimTest, OwnConversionsMatchICUWithAndWithoutTheASCIIShortcut) {
  const auto icu16 = [](const std::string& bytes) {
    std::u16string out(bytes.size() + 1, u'\0');
    std::int32_t n = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<std::int32_t>(out.size()), &n, bytes.data(),
                         static_cast<std::int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  const std::string cases[] = {"", "line 123456789\r\n", std::string("a\0b", 3), "\x7F", "caf\xC3\xA9",
                               "\x80", "ab\xE2\x82", "\xF0\x9F\x98\x80!", "\xED\xA0\x80"};
  const sim::LiveObjects start = host().Live();
  for (const std::string& bytes : cases) {
    const std::u16string expected = icu16(bytes);
    EXPECT_EQ(sim::Utf8ToUtf16(bytes), expected) << bytes;
    abi::HostText text = host().NewTextFromUtf8(bytes);
    EXPECT_EQ(std::u16string(text.units, static_cast<std::size_t>(text.length)), expected) << bytes;
    EXPECT_EQ(text.units[text.length], 0) << bytes;
    host().DisposeText(&text);
    // Back to UTF-8: what was valid comes back as it was.
    EXPECT_EQ(sim::Utf8ToUtf16(sim::Utf16ToUtf8(expected)), expected) << bytes;
  }
  EXPECT_EQ(sim::Utf16ToUtf8(u"plain"), "plain");
  EXPECT_EQ(sim::Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))), "\xEF\xBF\xBD");
  ExpectSameLive(start, host().Live(), "texts made and disposed");
}

// A call lays out more arguments than the frame holds in place on the heap
// and releases every text it made for them, as it does for a few.
TEST_F(HostSimTest, CallsWithManyArgumentsReleaseWhatTheyMade) {
  const sim::LiveObjects start = host().Live();
  for (const std::size_t n : {std::size_t{3}, std::size_t{20}}) {
    sim::CommandDesc command;
    command.number = 0x7FFF;  // no command of the plug-in: it answers nothing
    command.name = "Many";
    std::vector<sim::Value> arguments;
    for (std::size_t i = 0; i < n; ++i) {
      // (appended, not "t" + ...: g++ 12 at -O3 sees a false -Wrestrict there)
      command.parameters.push_back({std::string("t").append(std::to_string(i)), sim::ParamType::Text,
                                    sim::Direction::InOut});
      arguments.push_back(sim::Value::Text(i % 2 == 0 ? "x" : "\xC3\xA9t\xC3\xA9"));
    }
    const sim::CallOutcome outcome = host().Call(command, arguments);
    ASSERT_EQ(outcome.outputs.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(outcome.outputs[i].bytes, arguments[i].bytes) << i;
  }
  ExpectSameLive(start, host().Live(), "arguments released");
}

// A call given a BLOB sink hands it the bytes of every BLOB it reads back,
// in parameter order, while the handle still holds them; the values are
// then delivered BLOBs carrying the sink's answers. A parameter that holds
// no BLOB is none either way; without a sink the bytes are copied.
TEST_F(HostSimTest, ABlobSinkGetsEveryBlobReadBackInOrder) {
  const sim::LiveObjects start = host().Live();
  sim::CommandDesc command;
  command.number = 0x7FFF;  // no command of the plug-in: it answers nothing
  command.name = "Blobs";
  const std::vector<sim::Value> arguments = {
      sim::Value::Blob(""), sim::Value::Int(5), sim::Value::Blob(std::string("a\0b", 3)), sim::Value::Nil(),
      sim::Value::Blob(std::string(100000, 'z'))};
  for (const sim::Value& v : arguments) {
    const bool blob = v.kind != sim::Value::Kind::Integer;
    command.parameters.push_back({"p", blob ? sim::ParamType::Blob : sim::ParamType::Longint,
                                  blob ? sim::Direction::InOut : sim::Direction::In});
  }
  struct Seen {
    std::vector<std::string> bytes;
  } seen;
  const auto sink = [](void* context, std::string_view bytes) -> std::int64_t {
    auto* s = static_cast<Seen*>(context);
    s->bytes.emplace_back(bytes);
    return 1000 + static_cast<std::int64_t>(s->bytes.size());
  };
  const sim::CallOutcome delivered = host().Call(command, arguments, sink, &seen);
  EXPECT_EQ(seen.bytes, (std::vector<std::string>{"", std::string("a\0b", 3), std::string(100000, 'z')}));
  ASSERT_EQ(delivered.outputs.size(), 4u);
  const std::int64_t tokens[] = {1001, 1002, 0, 1003};
  for (std::size_t i = 0; i < 4; ++i) {
    const bool none = i == 2;
    EXPECT_EQ(delivered.outputs[i].kind, none ? sim::Value::Kind::Nil : sim::Value::Kind::Blob) << i;
    EXPECT_EQ(delivered.outputs[i].delivered, !none) << i;
    if (!none) {
      EXPECT_EQ(delivered.outputs[i].integer, tokens[i]) << i;
    }
    EXPECT_TRUE(delivered.outputs[i].bytes.empty()) << i;
  }
  const sim::CallOutcome copied = host().Call(command, arguments);
  ASSERT_EQ(copied.outputs.size(), 4u);
  EXPECT_FALSE(copied.outputs[1].delivered);
  EXPECT_EQ(copied.outputs[1].bytes, std::string("a\0b", 3));
  EXPECT_EQ(copied.outputs[3].bytes.size(), 100000u);
  EXPECT_EQ(seen.bytes.size(), 3u) << "a call without a sink reaches no earlier one";
  ExpectSameLive(start, host().Live(), "arguments released");
}

TEST(HostSimUnicode, CountsUnitsBeforeZeroAtEveryAlignment) {
  std::u16string buffer(96, u'x');
  for (std::size_t start = 0; start < 16; ++start) {
    for (std::size_t length = 0; length + start < 80; ++length) {
      std::u16string text = buffer;
      text[start + length] = 0;
      ASSERT_EQ(sim::UnitsBeforeZero(text.data() + start), length) << start << " " << length;
    }
  }
}

// A text stored into a record that already holds a text of about its size
// reuses that record's buffer; the content is exact either way, a text
// taken from inside the record's own units included, and no text is lost
// or leaked.
TEST_F(HostSimTest, SetUnistringKeepsOrReplacesTheRecordsBuffer) {
  const sim::LiveObjects start = host().Live();
  abi::HostText t = host::HostNewUnistring(u"first text");
  const char16_t* before = t.units;
  host::HostSetUnistring(&t, u"other text");
  const char16_t* const after = t.units;  // the record's field need not be aligned
  EXPECT_EQ(after, before);
  EXPECT_EQ(TextView(&t), u"other text");
  host::HostSetUnistring(&t, t.units + 6);  // its own tail
  EXPECT_EQ(TextView(&t), u"text");
  const std::u16string longer(500, u'L');
  host::HostSetUnistring(&t, longer.c_str());
  EXPECT_EQ(TextView(&t), longer);
  host::HostSetUnistring(&t, u"s");  // far smaller: a buffer of its own
  EXPECT_EQ(TextView(&t), u"s");
  host::HostSetUnistring(&t, nullptr);
  EXPECT_EQ(t.length, 0);
  EXPECT_EQ(host().Live().texts, start.texts + 1);
  host::HostDisposeUnistring(&t);
  ExpectSameLive(start, host().Live(), "set and dispose");
}

#if defined(__SANITIZE_ADDRESS__)
#define UVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UVO_TEST_ASAN 1
#endif
#endif

// Freed short texts' buffers serve the next texts (outside the sanitizer
// build). A re-used buffer is a live text like any other: the counts stay
// right, a record that still names a freed text or names a foreign buffer
// is misuse, and injected failures fire as before, at every size around
// the room classes and past them.
TEST_F(HostSimTest, ReusedTextBuffersAreStillTracked) {
  struct Case {
    std::size_t units;
    bool pooled;  // the next text of the same size gets the freed buffer
  };
  const Case cases[] = {{0, true},  {1, true},  {7, true},   {8, true},    {15, true},
                        {16, true}, {62, true}, {63, true},  {64, false},  {300, false}};
  std::int64_t misuse = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units);
    const sim::LiveObjects start = host().Live();
    const std::u16string first(c.units, u'a'), second(c.units, u'b');
    abi::HostText a = host::HostNewUnistring(first.c_str());
    ASSERT_EQ(TextView(&a), first);
    EXPECT_EQ(host().Live().texts, start.texts + 1);
    char16_t* const freed = a.units;
    abi::HostText stale = a;
    host::HostDisposeUnistring(&a);
    EXPECT_EQ(host().Live().texts, start.texts);

    // A record that still names the freed buffer names nothing.
    host::HostDisposeUnistring(&stale);
    EXPECT_EQ(host().Live().misuse, ++misuse);
    EXPECT_EQ(host().Live().texts, start.texts);

    abi::HostText b = host::HostNewUnistring(second.c_str());
    char16_t* const units = b.units;
#ifndef UVO_TEST_ASAN
    if (c.pooled) {
      EXPECT_EQ(units, freed);
    }
#else
    (void)freed;
#endif
    EXPECT_EQ(TextView(&b), second);
    EXPECT_EQ(units[c.units], 0) << "the units end with 0";
    EXPECT_EQ(host().Live().texts, start.texts + 1);

    // A text set into the re-used buffer's record keeps it tracked.
    host::HostSetUnistring(&b, u"x");
    EXPECT_EQ(TextView(&b), u"x");
    EXPECT_EQ(host().Live().texts, start.texts + 1);

    // A foreign buffer in a record is misuse, whether disposed or replaced.
    char16_t foreign[4] = {u'f', u'o', 0, 0};
    abi::HostText alien{};
    alien.length = 2;
    alien.units = foreign;
    host::HostDisposeUnistring(&alien);
    EXPECT_EQ(host().Live().misuse, ++misuse);
    alien.length = 2;
    alien.units = foreign;
    host::HostSetUnistring(&alien, second.c_str());
    EXPECT_EQ(host().Live().misuse, ++misuse);
    EXPECT_EQ(TextView(&alien), second);
    EXPECT_EQ(host().Live().texts, start.texts + 2);

    // Injected failures still fire with spare buffers at hand.
    host::HostDisposeUnistring(&alien);
    host().FailNth(sim::HostOp::NewUnistring, 1, 1, -108);
    abi::HostText failed = host::HostNewUnistring(first.c_str());
    EXPECT_EQ(host::LastHostError(), -108);
    const char16_t* const failedUnits = failed.units;  // the record's field need not be aligned
    EXPECT_EQ(failedUnits, nullptr);
    EXPECT_EQ(failed.length, 0);
    EXPECT_EQ(host().Fired(sim::HostOp::NewUnistring), 1);
    host().FailNth(sim::HostOp::SetUnistring, 1, 1, -108);
    host::HostSetUnistring(&b, first.c_str());
    EXPECT_EQ(host::LastHostError(), -108);
    EXPECT_EQ(TextView(&b), u"x") << "a failed set leaves the text as it was";
    EXPECT_EQ(host().Fired(sim::HostOp::SetUnistring), 1);
    EXPECT_EQ(host().Live().texts, start.texts + 1);

    host::HostDisposeUnistring(&b);
    EXPECT_EQ(host().Live().texts, start.texts);
    EXPECT_EQ(host().Live().handles, start.handles);
  }
  host_.reset();  // a clean host for TearDown's check
  host_ = std::make_unique<sim::Host>(UVO_PLUGIN_PATH);
}

#ifdef UVO_TEST_ASAN
// In the sanitizer build a freed text's units stay poisoned: a plug-in that
// reads a text after freeing it is reported.
TEST_F(HostSimTest, ReadingAFreedTextIsCaught) {
  for (const std::size_t units : {std::size_t{3}, std::size_t{40}, std::size_t{200}}) {
    const std::u16string content(units, u't');
    abi::HostText t = host::HostNewUnistring(content.c_str());
    const char16_t* freed = t.units;
    host::HostDisposeUnistring(&t);
    EXPECT_DEATH((void)reinterpret_cast<const volatile char16_t*>(freed)[0], "use-after") << units;
  }
}
#endif

// The record of live objects against a map, through inserts and erases in
// random order of addresses that lie close together (long probe runs,
// erases inside them) and far apart, across the table's growth.
TEST(HostSimPointerTable, AgreesWithAMapThroughGrowthAndErases) {
  struct Case {
    std::size_t keys;
    std::uintptr_t stride;
  };
  const Case cases[] = {{5, 2}, {40, 16}, {300, 16}, {3000, 32}, {3000, 4096}, {20000, 2}};
  std::mt19937 random(11);
  // Addresses only: the table never reads through its keys.
  const std::uintptr_t base = 0x7F0000000000;
  const char* const never = reinterpret_cast<const char*>(base + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    sim::PointerTable<char, std::size_t> table;
    std::map<const char*, std::size_t> model;
    std::vector<const char*> keys;
    for (std::size_t i = 0; i < c.keys; ++i) keys.push_back(reinterpret_cast<const char*>(base + i * c.stride));
    std::shuffle(keys.begin(), keys.end(), random);
    for (int round = 0; round < 3; ++round) {
      for (const char* key : keys) {
        if (model.count(key) != 0) continue;
        const std::size_t value = random();
        table.Insert(key, value);
        model[key] = value;
      }
      // Erase about half, then check every key (and some never inserted).
      for (const char* key : keys) {
        if (random() % 2 == 0) continue;
        std::size_t value = 0;
        const bool present = model.count(key) != 0;
        ASSERT_EQ(table.Erase(key, &value), present);
        if (present) {
          EXPECT_EQ(value, model[key]);
          model.erase(key);
        }
        EXPECT_FALSE(table.Erase(key));
      }
      ASSERT_EQ(table.size(), model.size());
      for (const char* key : keys) {
        const std::size_t* found = table.Find(key);
        ASSERT_EQ(found != nullptr, model.count(key) != 0);
        if (found != nullptr) {
          EXPECT_EQ(*found, model[key]);
        }
        EXPECT_EQ(table.Contains(key), found != nullptr);
      }
      EXPECT_FALSE(table.Contains(never));
      EXPECT_FALSE(table.Contains(nullptr));
      std::size_t seen = 0;
      table.ForEach([&](const char* key, std::size_t value) {
        ++seen;
        EXPECT_EQ(model.count(key), 1u);
        EXPECT_EQ(value, model[key]);
      });
      EXPECT_EQ(seen, model.size());
    }
  }
}

// The host's converter answers the same whether a call takes the UTF-8 <->
// UTF-16 shortcut or the general path: exact room, too little room, odd
// lengths, surrogates, invalid bytes and every rejected argument.
TEST_F(HostSimTest, ConvertCharsetAnswersAtEveryRoomAndArgument) {
  constexpr std::int32_t k8 = abi::kCharsetUTF8, k16 = abi::kCharsetUTF16;
  const std::u16string abc = u"abc", eEuro = u"\u00E9\u20AC", euros = u"\u20AC\u20AC", lone = u"\xD800";
  struct Case {
    const char* what;
    const void* source;
    std::int64_t length;
    std::int32_t from;
    std::int64_t capacity;
    std::int32_t to;
    std::int64_t result;
    std::string written;  // the first result bytes written
  };
  const std::string u16abc(reinterpret_cast<const char*>(abc.data()), 6);
  const Case cases[] = {
      {"8 to 16, exact room", "abc", 3, k8, 6, k16, 6, u16abc},
      {"8 to 16, a unit short", "abc", 3, k8, 5, k16, 4, ""},
      {"8 to 16, two bytes one unit", "\xC3\xA9", 2, k8, 4, k16, 2, std::string("\xE9\x00", 2)},
      {"8 to 16, invalid byte", "\xFF", 1, k8, 2, k16, 2, "\xFD\xFF"},
      {"16 to 8, room for 3 a unit", abc.data(), 6, k16, 9, k8, 3, "abc"},
      {"16 to 8, just enough", eEuro.data(), 4, k16, 5, k8, 5, "\xC3\xA9\xE2\x82\xAC"},
      {"16 to 8, too little", euros.data(), 4, k16, 5, k8, 5, ""},
      {"16 to 8, odd length", abc.data(), 3, k16, 3, k8, 1, "a"},
      {"16 to 8, half a unit, no room", abc.data(), 1, k16, 0, k8, 0, ""},
      {"16 to 8, lone surrogate", lone.data(), 2, k16, 3, k8, 1, "?"},
      {"16 to 16", abc.data(), 6, k16, 4, k16, 4, u16abc.substr(0, 4)},
      {"nothing to convert", "abc", 0, k8, 6, k16, 0, ""},
      {"negative room", abc.data(), 1, k16, -1, k8, -1, ""},
      {"negative length", "abc", -3, k8, 6, k16, -1, ""},
      {"length past 2 GB", "abc", std::int64_t{INT32_MAX} + 1, k8, 6, k16, -1, ""},
      {"room past 2 GB", "abc", 3, k8, std::int64_t{INT32_MAX} + 1, k16, -1, ""},
      {"no source", nullptr, 3, k8, 6, k16, -1, ""},
      {"unknown source set", "abc", 3, 99, 6, k16, -1, ""},
      {"unknown destination set", "abc", 3, k8, 6, 99, -1, ""},
      {"8 to Latin-1", "\xC3\xA9", 2, k8, 4, abi::kCharsetSystem, 1, "\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) char out[64] = {};
    EXPECT_EQ(host().ConvertCharset(c.source, c.length, c.from, out, c.capacity, c.to), c.result);
    EXPECT_EQ(std::string(out, c.written.size()), c.written);
  }
  alignas(8) char out[8] = {};
  EXPECT_EQ(host().ConvertCharset("abc", 3, k8, nullptr, 6, k16), -1) << "no destination";
  EXPECT_EQ(host().ConvertCharset(abc.data(), 6, k16, nullptr, 9, k8), -1) << "no destination";
  EXPECT_EQ(host().ConvertCharset("abc", 3, k8, out, 6, k16), 6);
}

TEST_F(HostSimTest, FailsTheNthCallOfAnOperationAndOnlyThoseAsked) {
  host().FailNth(sim::HostOp::NewHandle, 2, 2, -34);
  std::vector<abi::HostHandle> made;
  std::vector<std::int16_t> errors;
  for (int i = 0; i < 5; ++i) {
    made.push_back(host::HostNewHandle(1));
    errors.push_back(host::LastHostError());
  }
  EXPECT_NE(made[0], nullptr);
  EXPECT_EQ(made[1], nullptr);
  EXPECT_EQ(made[2], nullptr);
  EXPECT_NE(made[3], nullptr);
  EXPECT_NE(made[4], nullptr);
  EXPECT_EQ(errors, (std::vector<std::int16_t>{0, -34, -34, 0, 0}));
  for (auto h : made) {
    if (h != nullptr) host::HostDisposeHandle(h);
  }
}

TEST_F(HostSimTest, LockedHandlesDoNotMove) {
  abi::HostHandle h = host::HostNewHandle(4);
  host::HostLockHandle(h);
  EXPECT_FALSE(host::HostSetHandleSize(h, 4096));
  EXPECT_EQ(host::LastHostError(), sim::kErrLocked);
  host::HostUnlockHandle(h);
  EXPECT_TRUE(host::HostSetHandleSize(h, 4096));
  EXPECT_EQ(host::HostGetHandleSize(h), 4096);
  EXPECT_FALSE(host::HostSetHandleSize(h, -1));
  host::HostDisposeHandle(h);
}

// Handles keep spare room as they grow: bytes survive every resize, grown
// bytes read 0 (also those of a block shrunk and grown again), and a block
// that grows a piece at a time is not copied at every piece.
TEST_F(HostSimTest, HandlesGrowPieceByPieceKeepingTheirBytes) {
  abi::HostHandle h = host::HostNewHandle(0);
  std::string expected;
  std::uint8_t* last = nullptr;
  int moves = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece(100, static_cast<char>('a' + i % 26));
    ASSERT_EQ(AppendBLOBBytes(h, piece.data(), static_cast<std::int32_t>(piece.size())),
              static_cast<std::int32_t>(expected.size() + piece.size()));
    expected += piece;
    std::uint8_t* data = host::HostLockHandle(h);
    host::HostUnlockHandle(h);
    if (data != last) ++moves;
    last = data;
  }
  EXPECT_LT(moves, 40) << "2000 pieces of 100 bytes";
  std::uint8_t* data = host::HostLockHandle(h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), expected.size()), expected);
  host::HostUnlockHandle(h);
  ASSERT_TRUE(host::HostSetHandleSize(h, 10));
  ASSERT_TRUE(host::HostSetHandleSize(h, 20));
  data = host::HostLockHandle(h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 20), expected.substr(0, 10) + std::string(10, '\0'));
  host::HostUnlockHandle(h);
  host::HostDisposeHandle(h);
}

#ifdef UVO_TEST_ASAN
// The room past a handle's size is not the plug-in's: a write there is an
// overrun the sanitizer build reports, as it would past an exact block.
TEST_F(HostSimTest, WritingPastAHandlesSizeIsCaught) {
  abi::HostHandle h = host::HostNewHandle(1000);
  ASSERT_TRUE(host::HostSetHandleSize(h, 10));
  std::uint8_t* data = host::HostLockHandle(h);
  EXPECT_DEATH(reinterpret_cast<volatile std::uint8_t*>(data)[10] = 1, "use-after-poison");
  host::HostUnlockHandle(h);
  host::HostDisposeHandle(h);
}
#endif

TEST_F(HostSimTest, CompareTextWithAnyRunPattern) {
  struct Case {
    std::u16string text, pattern;
    int expected;
  } cases[] = {
      {u".png;image/png", u".png;@", 0}, {u".PNG;X", u".png;@", 0},   {u".png", u".png;@", 1},
      {u".gif;image/gif", u".png;@", 1}, {u"", u"@", 0},                {u"abbc", u"a@c", 0},
      {u"abd", u"a@c", 1},               {u"a@c", u"a@c", 0},           {u"x", u"", 1},
      {u"", u"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::HostCompareText(c.text, c.pattern), c.expected)
        << sim::Utf16ToUtf8(c.text) << " ~ " << sim::Utf16ToUtf8(c.pattern);
  }
  host().FailNth(sim::HostOp::CompareText, 1);
  EXPECT_EQ(host::HostCompareText(u"a", u"a"), -2);
}

TEST_F(HostSimTest, BuiltInCommandsMeasurePicturesAndReadNumbers) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x2c\0\0\0\xc8\x08\x06\0\0\0", 29);
  abi::HostPicture picture = host::HostNewPicture(png.data(), static_cast<std::int64_t>(png.size()));
  ASSERT_NE(picture, nullptr);
  abi::ValueRecord args[3] = {};
  args[0].kind = abi::kKindPicture;
  std::memcpy(&args[0].value.picture, &picture, sizeof picture);
  args[1].kind = abi::kKindLongint;
  args[2].kind = abi::kKindLongint;
  abi::ValueRecord result{};
  result.kind = abi::kKindNone;
  host::HostExecuteCommand(457, args, &result);
  EXPECT_EQ(host::LastHostError(), 0);
  std::int32_t width, height;
  std::memcpy(&width, &args[1].value.longint, 4);
  std::memcpy(&height, &args[2].value.longint, 4);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
  host::HostDisposePicture(picture);

  struct Case {
    std::u16string text;
    std::uint8_t kind;
    std::int32_t value;
  } cases[] = {{u"42", abi::kKindNumber4, 42}, {u"  -17abc", abi::kKindNumber4, -17}, {u"abc", abi::kKindLongint, 0}};
  for (const auto& c : cases) {
    abi::HostText text = host::HostNewUnistring(c.text.c_str());
    abi::ValueRecord numberArgs[3] = {};
    numberArgs[0].kind = abi::kKindText;
    std::memcpy(&numberArgs[0].value.text, &text, sizeof text);
    numberArgs[1].kind = abi::kKindLongint;
    numberArgs[2].kind = abi::kKindLongint;
    abi::ValueRecord numberResult{};
    numberResult.kind = abi::kKindNone;
    host::HostExecuteCommand(264, numberArgs, &numberResult);
    EXPECT_EQ(numberResult.kind, c.kind);
    std::int32_t value;
    std::memcpy(&value, &numberResult.value.longint, 4);
    EXPECT_EQ(value, c.value);
    host::HostDisposeUnistring(&text);
  }
}

TEST_F(HostSimTest, DataItemsGoThroughExportAndImport) {
  host().SetData(7, "seven");
  abi::HostHandle h = host::HostExportData(7);
  EXPECT_EQ(host().HandleBytes(h), "seven");
  EXPECT_TRUE(host::HostSetHandleSize(h, 3));
  EXPECT_EQ(host::HostImportData(h, 8), 0);
  EXPECT_EQ(host().Data(8), "sev");
  host::HostDisposeHandle(h);
  EXPECT_EQ(host::HostExportData(99), nullptr);
  EXPECT_EQ(host::LastHostError(), sim::kErrNoData);
}

// While one process waits inside a host call, another calls the plug-in's
// entry point: the turn passes between them and both finish.
TEST_F(HostSimTest, ASecondProcessRunsCommandsWhileTheFirstWaits) {
  std::vector<std::string> trace;
  const int waiter = host().Processes().Spawn([&] {
    trace.push_back("waiter starts " + std::to_string(host::HostCurrentProcess()));
    host::HostDelay(3);
    trace.push_back("waiter ends");
  });
  const int caller = host().Processes().Spawn([&] {
    const auto outcome = host().Call("UVO_EncodeBase64", {Value::Text("A"), Value::Int(1)});
    trace.push_back("caller got " + outcome.result.bytes);
  });
  host().Processes().JoinAll();
  EXPECT_EQ(trace, (std::vector<std::string>{"waiter starts " + std::to_string(waiter), "caller got QQ==",
                                             "waiter ends"}));
  EXPECT_NE(waiter, caller);
  EXPECT_TRUE(host().Processes().Ended(waiter));
}

// Whether a waiting process spins or blocks, exactly one process runs at a
// time and the turn goes round in process order.
TEST_F(HostSimTest, OneProcessRunsAtATimeAndTurnsGoRoundInOrder) {
  using Spinning = sim::Scheduler::Spinning;
  for (const Spinning mode : {Spinning::Never, Spinning::Always, Spinning::Auto}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto& processes = host().Processes();
    processes.SetSpinning(mode);
    constexpr int kRounds = 300;
    std::atomic<int> running{0};
    int overlaps = 0;
    std::vector<int> order;
    const auto work = [&] {
      for (int i = 0; i < kRounds; ++i) {
        if (running.fetch_add(1) != 0) ++overlaps;
        order.push_back(processes.Current());
        std::this_thread::yield();  // a chance for a second runner to show itself
        running.fetch_sub(1);
        host::HostYield();
      }
    };
    std::vector<int> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(processes.Spawn(work));
    processes.JoinAll();
    EXPECT_EQ(overlaps, 0);
    ASSERT_EQ(order.size(), 3u * kRounds);
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], ids[i % 3]) << "slice " << i;
    for (const int id : ids) EXPECT_FALSE(processes.TakeError(id).has_value());
  }
  host().Processes().SetSpinning(sim::Scheduler::Spinning::Auto);
}

// An idle process does not spin for its turn, even where spinning is
// allowed everywhere: after the host's idle call, in a sleep longer than a
// spin and in a join it blocks at once (a spin could only take a core from
// the process that runs); a yield in the middle of work spins.
TEST_F(HostSimTest, AnIdleProcessDoesNotSpinForItsTurn) {
  auto& processes = host().Processes();
  processes.SetSpinning(sim::Scheduler::Spinning::Always);
  const int self = processes.Current();
  const struct {
    const char* what;
    std::function<void(int other)> wait;
    bool spins;
  } cases[] = {
      {"a yield in the middle of work", [](int) { host::HostYield(); }, true},
      {"the host's idle call", [](int) { host::HostIdle(); }, false},
      {"a sleep of two ticks", [](int) { host::HostDelay(2); }, false},
      {"a join", [&](int other) { processes.Join(other); }, false},
  };
  for (const auto& c : cases) {
    const std::uint64_t before = processes.SpinsOf(self);
    const int other = processes.Spawn([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    c.wait(other);
    processes.JoinAll();
    EXPECT_EQ(processes.SpinsOf(self) > before, c.spins) << c.what;
  }
  processes.SetSpinning(sim::Scheduler::Spinning::Auto);
}

// A line of /proc/self/status ("VmRSS:" in kB, "Threads:"), -1 when absent.
long SelfStatus(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// A server starts a process per connection and runs for ever: processes that
// end are freed (thread joined, entry gone), so live processes, threads and
// memory stay where they were however many have ended; an error outlives its
// process until taken.
TEST_F(HostSimTest, EndedProcessesAreFreed) {
  auto& processes = host().Processes();
  const auto spawn_and_finish = [&](int count) {
    for (int i = 0; i < count; ++i) {
      processes.Spawn([] { host::HostYield(); });
      if (i % 8 == 7) processes.JoinAll();  // a few at a time, as a server's are
    }
    processes.JoinAll();
  };
  spawn_and_finish(2000);  // the allocator and thread caches settle
  const long threads = SelfStatus("Threads:");
  const long rss = SelfStatus("VmRSS:");
  ASSERT_GT(threads, 0);
  ASSERT_GT(rss, 0);
  int ran = 0;
  const int sleeper = processes.Spawn([&] { host::HostDelay(1); ++ran; });
  spawn_and_finish(12000);
  processes.Join(sleeper);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(processes.LiveCount(), 1);
  EXPECT_LE(SelfStatus("Threads:"), threads);
#ifndef UVO_TEST_ASAN
  // Kept processes cost a thread stack's first pages and a map node each,
  // 12,000 of them well over 16 MB. (The sanitizer build holds freed memory
  // back on purpose: there only the counts tell.)
  EXPECT_LT(SelfStatus("VmRSS:") - rss, 16 * 1024);
#endif

  const int failing = processes.Spawn([] { throw std::runtime_error("boom"); });
  processes.JoinAll();
  EXPECT_TRUE(processes.Ended(failing));
  EXPECT_EQ(processes.LiveCount(), 1);
  EXPECT_EQ(processes.FirstError().value_or(""), "process " + std::to_string(failing) + ": boom");
  EXPECT_EQ(processes.TakeError(failing).value_or(""), "boom");
  EXPECT_FALSE(processes.FirstError().has_value());
}

}  // namespace
}  // namespace uvo::test
