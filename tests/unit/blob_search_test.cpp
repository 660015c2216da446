// BLOB search and replace: against Python's bytes find/count/replace on
// random inputs, the documented cases, the 0-byte rule, host failures and the
// size limit.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "host/commands/blob_search.h"
#include "host/host_bridge.h"
#include "support/host_fixture.h"
#include "support/peer.h"

namespace uvo::test {
namespace {

// Two digits a byte, high half first: E9 gives "e9". The loop variable is unsigned so that a byte
// of 80 or more indexes the table with 0 to 15 instead of a negative number.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Python's view of each case: "result count final-bytes-in-hex".
constexpr const char* kPythonReference = R"(
import sys, json
for line in sys.stdin:
    c = json.loads(line)
    b = bytes.fromhex(c["blob"]); start = c["start"]; old = c["find"].encode()
    new = None if c["repl"] is None else c["repl"].encode()
    limit = c["count"]; result = -1; count = 0
    if 0 <= start < len(b) and old and limit >= 0:
        lim = 1 if limit == 0 else limit
        z = b.find(b"\0", start)
        z = len(b) if z < 0 else z
        region = b[start:z]
        n = min(region.count(old), lim)
        if n:
            pos = 0
            for j in range(n):
                i = region.find(old, pos); pos = i + len(old)
            count = n
            if new is None:
                result = start + i
            else:
                result = start + i + (n - 1) * (len(new) - len(old))
                b = b[:start] + region.replace(old, new, n) + b[z:]
    print(result, count, b.hex() or "-")
)";

// One search as both sides receive it. Without a replacement the case is a find, which the
// reference script sees as null; an empty replacement is a different case, one that deletes the
// matches.
struct Case {
  std::string blob, find;
  std::optional<std::string> replacement;
  // count is the limit asked for, not the number found; the reference takes 0 as 1 and finds
  // nothing for a negative one.
  std::int64_t start, count;
};

// Writes one JSON object per line and gets one result line per case, in the same order. The BLOB
// travels as hexadecimal, so it may hold any byte. The two texts go between the quotes unescaped,
// so they must not contain quotes, backslashes or control characters; the letters of the random
// test meet that.
std::vector<std::string> PythonOutcomes(const std::vector<Case>& cases) {
  std::ostringstream input;
  for (const auto& c : cases) {
    input << "{\"blob\":\"" << Hex(c.blob) << "\",\"start\":" << c.start << ",\"find\":\"" << c.find
          << "\",\"repl\":" << (c.replacement ? "\"" + *c.replacement + "\"" : std::string("null"))
          << ",\"count\":" << c.count << "}\n";
  }
  return PythonLines(kPythonReference, input.str());
}

// Brings both commands to one Outcome, so that a find and a replacement can be compared with the
// same expected row or the same line from Python.
class BlobSearchTest : public HostTest {
 protected:
  struct Outcome {
    std::int64_t result, count;
    std::string blob;
  };
  // The only output used here is the count, at index 0. The blob field repeats the argument, to
  // fill the third column that Show prints; it is not read back from the command.
  Outcome Find(const std::string& blob, std::int64_t start, const std::string& find, std::int64_t count, int utf8 = 1) {
    auto out = CallNoLeak("UVO_BLOBFind", {Value::Blob(blob), Value::Int(start), Value::Text(find), Value::Int(count),
                                           Value::Int(utf8)});
    return {out.result.integer, out.outputs.at(0).integer, blob};
  }
  // The changed BLOB is output 0 here and the count output 1, unlike in Find, where the count
  // comes first.
  Outcome Replace(const std::string& blob, std::int64_t start, const std::string& find, const std::string& replacement,
                  std::int64_t count, int utf8 = 1) {
    auto out = CallNoLeak("UVO_BLOBReplace", {Value::Blob(blob), Value::Int(start), Value::Text(find),
                                              Value::Text(replacement), Value::Int(count), Value::Int(utf8)});
    return {out.result.integer, out.outputs.at(1).integer, out.outputs.at(0).bytes};
  }
  // Must print exactly what the Python script prints, including "-" for an empty BLOB, because the
  // random test compares whole lines.
  std::string Show(const Outcome& o) { return std::to_string(o.result) + " " + std::to_string(o.count) + " " + (o.blob.empty() ? "-" : Hex(o.blob)); }
};

TEST_F(BlobSearchTest, AgreesWithPythonOnRandomInputs) {
  // The fixed seed gives the same 3000 cases on every run, so a failure can be repeated.
  std::mt19937 rng(88);
  std::vector<Case> cases;
  // Few letters and short words make matches frequent, and let them overlap themselves, as "aa"
  // does in "aaa".
  const std::string alphabets[] = {"ab", "abc", "aab", "xyzw"};
  for (int i = 0; i < 3000; ++i) {
    const std::string& alphabet = alphabets[rng() % 4];
    auto word = [&](std::size_t n) {
      std::string s;
      for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
      return s;
    };
    Case c;
    c.blob = word(rng() % 200);
    c.find = word(1 + rng() % 4);
    // About two cases in three replace. The replacement has 0 to 6 letters against 1 to 4 in the
    // text to find, so BLOBs shrink, keep their size and grow.
    if (rng() % 3 != 0) c.replacement = word(rng() % 7);
    // Gives -2 up to the BLOB's size plus 1, so offsets just outside both ends are tried too. The
    // cast comes before the subtraction because the unsigned remainder would wrap below 0.
    c.start = static_cast<std::int64_t>(rng() % (c.blob.size() + 4)) - 2;
    // Negative limits, the 0 that means one match, and both ends of the 32-bit range.
    const std::int64_t counts[] = {-1, 0, 1, 2, 3, 7, 100, 2147483647, -2147483647 - 1};
    c.count = counts[rng() % std::size(counts)];
    cases.push_back(c);
  }
  const std::vector<std::string> expected = PythonOutcomes(cases);
  // Stops here if the script gave a different number of lines, since the loop below indexes
  // expected by case.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome got = c.replacement ? Replace(c.blob, c.start, c.find, *c.replacement, c.count)
                                      : Find(c.blob, c.start, c.find, c.count);
    ASSERT_EQ(Show(got), expected[i]) << "blob " << c.blob << " start " << c.start << " find " << c.find << " by "
                                      << c.replacement.value_or("(find)") << " count " << c.count;
  }
}

// The result is where the last match handled starts in the final BLOB, or -1. In "a cat, a cat"
// the second "cat" is at 9; the first replacement by "tiger" moves it 2 bytes on, hence 11, and by
// an empty text 3 bytes back, hence 6. Matches do not overlap: "aa" is found in "aaaa" at 0 and 2,
// so the count is 2.
TEST_F(BlobSearchTest, DocumentedCases) {
  struct Expect {
    // The commands run while the array is being built; the loop after it only compares.
    Outcome got;
    std::int64_t result, count;
    std::string blob;
  } cases[] = {
      {Find("aaaa", 0, "aa", 10), 2, 2, "aaaa"},
      {Find("xaxa", 0, "a", 0), 1, 1, "xaxa"},
      {Find("xxxx", 0, "a", 0), -1, 0, "xxxx"},
      {Find(std::string("ab\0ab", 5), 1, "ab", 5), -1, 0, std::string("ab\0ab", 5)},
      {Find(std::string("ab\0ab", 5), 0, "ab", 5), 0, 1, std::string("ab\0ab", 5)},
      {Find(std::string("ab\0ab", 5), 3, "ab", 5), 3, 1, std::string("ab\0ab", 5)},
      {Replace("a cat, a cat", 0, "cat", "tiger", 5), 11, 2, "a tiger, a tiger"},
      {Replace("a tiger, a tiger", 0, "tiger", "cat", 5), 9, 2, "a cat, a cat"},
      {Replace("a cat, a cat", 0, "cat", "", 5), 6, 2, "a , a "},
      {Replace("a cat, a cat", 3, "cat", "dog", 5), 9, 1, "a cat, a dog"},
      {Replace(std::string("cat\0cat", 7), 0, "cat", "lion", 5), 0, 1, std::string("lion\0cat", 8)},
      {Replace("cat", 0, "cat", "dog", -1), -1, 0, "cat"},
      {Replace("abab", 0, "ab", "abab", 0), 0, 1, "ababab"},
      {Replace("aaa", 0, "a", "aa", 100), 4, 3, "aaaaaa"},  // inserted bytes are not searched again
      // Empty text to find, offsets outside the BLOB, no BLOB: nothing.
      {Find("abc", 0, "", 5), -1, 0, "abc"},
      {Find("abc", 3, "c", 5), -1, 0, "abc"},
      {Find("abc", -1, "a", 5), -1, 0, "abc"},
      {Replace("", 0, "a", "b", 5), -1, 0, ""},
      // A text to find with a 0 character: the search ends at a 0 byte, so it cannot be found.
      {Find(std::string("ab\0cd", 5), 0, std::string("b\0c", 3), 5), -1, 0, std::string("ab\0cd", 5)},
      // UTF-8: é is the two bytes C3 A9; with option 0 it is the single byte E9.
      {Find("caf\xC3\xA9 caf\xE9", 0, "\xC3\xA9", 1, 1), 3, 1, "caf\xC3\xA9 caf\xE9"},
      {Find("caf\xC3\xA9 caf\xE9", 0, "\xC3\xA9", 1, 0), 9, 1, "caf\xC3\xA9 caf\xE9"},
      {Replace("caf\xE9", 0, "\xC3\xA9", "e\xCC\x81", 1, 1), -1, 0, "caf\xE9"},
      {Replace("caf\xE9", 0, "\xC3\xA9", "\xE2\x82\xAC", 1, 0), 3, 1, "caf\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.result, c.result) << c.blob;
    EXPECT_EQ(c.got.count, c.count) << c.blob;
    EXPECT_EQ(c.got.blob, c.blob);
  }
  // No BLOB at all: -1 and a count of 0.
  auto none = CallNoLeak("UVO_BLOBReplace", {Value::Nil(), Value::Int(0), Value::Text("a"), Value::Text("b"), Value::Int(9), Value::Int(1)});
  EXPECT_EQ(none.result.integer, -1);
  EXPECT_EQ(none.outputs.at(1).integer, 0);
}

TEST_F(BlobSearchTest, AHostThatCannotGrowTheBLOBLeavesItUnchanged) {
  abi::HostHandle blob = host().NewHandle("a cat, a cat");
  abi::HostText find = host().NewText(u"cat");
  abi::HostText replacement = host().NewText(u"tiger");
  std::int32_t start = 0, count = 5, utf8 = 1;
  // Entry takes the address of each argument, in the order UVO_BLOBReplace takes them. count goes
  // both ways: the limit on entry, the number of replacements on return.
  void* parameters[] = {&blob, &start, &find, &replacement, &count, &utf8};
  std::int64_t slot = 0;
  host().FailNth(sim::HostOp::SetHandleSize, 1);
  host().Entry(89, parameters, &slot);
  // Only the low 32 bits are compared, so that a 32-bit -1 in the zeroed 64-bit slot still reads
  // as -1.
  EXPECT_EQ(static_cast<std::int32_t>(slot), -1);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(host().HandleBytes(blob), "a cat, a cat");
  host().ClearFailures();
  // The refused call left 0 here, which would now ask for a single replacement instead of up to 5.
  count = 5;
  host().Entry(89, parameters, &slot);
  EXPECT_EQ(slot, 11);
  EXPECT_EQ(count, 2);
  host().DisposeHandle(blob);
  host().DisposeText(&find);
  host().DisposeText(&replacement);
}

TEST_F(BlobSearchTest, TextsTheCharsetCannotHoldAreNeverFoundNorWritten) {
  // With option 0 the host writes "?" for a character its single-byte set
  // lacks: such a text must not find, or become, the "?" bytes.
  const std::string blob = "why? so?";
  // Converted with "?", the second text to find would become "o?", which stands at offset 6; the
  // expected -1 shows that no such match is made. The plain "?" is really there, at 3 and 7, hence
  // 7 and a count of 2.
  struct Expect {
    Outcome got;
    std::int64_t result, count;
    std::string blob;
  } cases[] = {
      {Find(blob, 0, "\xE6\xBC\xA2", 5, 0), -1, 0, blob},
      {Find(blob, 0, "o\xE6\xBC\xA2", 5, 0), -1, 0, blob},
      {Replace(blob, 0, "\xE6\xBC\xA2", "!", 5, 0), -1, 0, blob},
      {Replace(blob, 0, "?", "\xE6\xBC\xA2", 5, 0), -1, 0, blob},
      // What the set holds is still found, and UTF-8 holds every character.
      {Find(blob, 0, "?", 5, 0), 7, 2, blob},
      {Replace("a \xE6\xBC\xA2", 0, "\xE6\xBC\xA2", "?", 5, 1), 2, 1, "a ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.result, c.result) << c.blob;
    EXPECT_EQ(c.got.count, c.count) << c.blob;
    EXPECT_EQ(c.got.blob, c.blob);
  }
}

TEST_F(BlobSearchTest, EveryHostFailureLeavesTheBLOBAsItWas) {
  // Whichever host call fails, the replacement is whole or not made at all:
  // never a match deleted for a replacement that did not convert, never a
  // shrunk BLOB with its old end left behind.
  struct Case {
    const char *blob, *find, *replacement, *after;
    std::int32_t result;
  } cases[] = {
      {"a cat, a cat", "cat", "tiger", "a tiger, a tiger", 11},
      {"a tiger, a tiger", "tiger", "cat", "a cat, a cat", 9},
      {"a tiger, a tiger", "tiger", "", "a , a ", 6},
  };
  for (const auto& c : cases) {
    for (sim::HostOp op : {sim::HostOp::ConvertCharset, sim::HostOp::SetHandleSize, sim::HostOp::LockHandle}) {
      // Refuses the first call of op, then the second and so on, until a run ends with no refusal.
      // This reaches each call without the test knowing how many there are.
      for (int nth = 1;; ++nth) {
        // Each round needs fresh objects and a fresh count, since the command changes them in
        // place.
        abi::HostHandle blob = host().NewHandle(c.blob);
        abi::HostText find = host().NewText(U16(c.find));
        abi::HostText replacement = host().NewText(U16(c.replacement));
        std::int32_t start = 0, count = 5, utf8 = 1;
        void* parameters[] = {&blob, &start, &find, &replacement, &count, &utf8};
        std::int64_t slot = 0;
        host().FailNth(op, nth);
        host().Entry(89, parameters, &slot);
        // Read before the failures are cleared, and cleared before the BLOB is read and disposed
        // of, so that a refusal still waiting cannot hit the test's own calls.
        const bool fired = host().Fired(op) > 0;
        host().ClearFailures();
        // A copy, because the checks below come after the handle is gone.
        const std::string after = host().HandleBytes(blob);
        host().DisposeHandle(blob);
        host().DisposeText(&find);
        host().DisposeText(&replacement);
        if (!fired) {
          // Past the command's last call of op: the whole replacement.
          EXPECT_EQ(after, c.after);
          EXPECT_EQ(static_cast<std::int32_t>(slot), c.result);
          break;
        }
        const std::string what = std::string(c.blob) + " -> " + c.replacement + " op " +
                                 std::to_string(static_cast<int>(op)) + " nth " + std::to_string(nth);
        EXPECT_EQ(after, c.blob) << what;
        EXPECT_EQ(static_cast<std::int32_t>(slot), -1) << what;
        EXPECT_EQ(count, 0) << what;
      }
    }
  }
}

TEST_F(BlobSearchTest, ReplacementsStopAtTheSizeLimit) {
  // With a limit of 20 bytes counting the ending 0 byte, "aaaaaaaaaa" (10)
  // can take 9 of its a's as "bb": 10 + 9 = 19 bytes.
  abi::HostHandle blob = host().NewHandle("aaaaaaaaaa");
  const blobs::SearchOutcome out = blobs::ReplaceInBLOB(blob, 0, "a", "bb", 100, 20);
  EXPECT_EQ(out.count, 9);
  // The ninth "a" was at offset 8, and the eight replacements before it each added a byte: 8 + 8 =
  // 16.
  EXPECT_EQ(out.result, 16);
  EXPECT_EQ(host().HandleBytes(blob), std::string(18, 'b') + "a");
  // Already at the limit: nothing fits, nothing changes.
  const blobs::SearchOutcome none = blobs::ReplaceInBLOB(blob, 0, "a", "bb", 100, 20);
  // The BLOB has 19 bytes, 20 with the ending 0, so even one more byte would pass the limit.
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.result, -1);
  // Shrinking replacements are not limited.
  const blobs::SearchOutcome shrink = blobs::ReplaceInBLOB(blob, 0, "bb", "", 100, 20);
  // The 18 b's are nine matches of "bb"; removing them leaves the one "a" that was not replaced
  // before.
  EXPECT_EQ(shrink.count, 9);
  EXPECT_EQ(host().HandleBytes(blob), "a");
  host().DisposeHandle(blob);
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC by defining __SANITIZE_ADDRESS__;
// either one leaves out the test below.
#define UVO_UNDER_ASAN 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(UVO_UNDER_ASAN)
// A BLOB near 2 GB: zero pages the host never touches stay unbacked, so only
// the searched tail costs memory.
TEST_F(BlobSearchTest, ABLOBNear2GBStopsAtTheLargestSize) {
  constexpr std::int64_t size = 2147483647 - 10;
  abi::HostHandle blob = host::HostNewHandle(size);
  ASSERT_NE(blob, nullptr);
  {
    // Locked just for this write and unlocked before the command, which has to resize the BLOB.
    std::uint8_t* data = host::HostLockHandle(blob);
    std::memset(data + size - 8, 'a', 8);
    host::HostUnlockHandle(blob);
  }
  abi::HostText find = host().NewText(u"a");
  abi::HostText replacement = host().NewText(u"bbb");
  // The search must start at the a's: from offset 0 it would end at once on a 0 byte. The offset,
  // 2147483629, still fits in 32 bits.
  std::int32_t start = static_cast<std::int32_t>(size - 8), count = 100, utf8 = 1;
  void* parameters[] = {&blob, &start, &find, &replacement, &count, &utf8};
  std::int64_t slot = 0;
  host().Entry(89, parameters, &slot);
  // Each replacement adds 2 bytes; the BLOB may reach 2147483646 bytes: 4 fit.
  EXPECT_EQ(count, 4);
  // The fourth "a" was 3 bytes after the start, and three earlier replacements moved it by 6,
  // hence the 9.
  EXPECT_EQ(static_cast<std::int32_t>(slot), size - 8 + 9);
  EXPECT_EQ(host::HostGetHandleSize(blob), size + 8);
  {
    // Locked again for a new pointer, as growing may have moved the block.
    std::uint8_t* data = host::HostLockHandle(blob);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + size - 8, 16), std::string(12, 'b') + "aaaa");
    host::HostUnlockHandle(blob);
  }
  host().DisposeHandle(blob);
  host().DisposeText(&find);
  host().DisposeText(&replacement);
}
#endif

TEST(ByteFinder, FindsLeftmostOccurrencesInLinearTime) {
  const std::string hay = std::string(100000, 'a') + "b";
  const std::string needle = std::string(1000, 'a') + "b";
  const blobs::ByteFinder finder(needle);
  // A naive search would compare about 10^8 bytes here; this only checks the answer.
  EXPECT_EQ(finder.Next(reinterpret_cast<const std::uint8_t*>(hay.data()), 0, hay.size()), 99000u);
  const blobs::ByteFinder abab("abab");
  const std::string text = "abaababab";
  // The attempt at 0 fails on its fourth byte, and the match at 3 begins on that same byte, so the
  // finder must not skip past it.
  EXPECT_EQ(abab.Next(reinterpret_cast<const std::uint8_t*>(text.data()), 0, text.size()), 3u);
  // Next itself does report overlapping matches: this one, at 5, shares two bytes with the one at
  // 3. A caller that wants them apart has to continue from the end of the last match.
  EXPECT_EQ(abab.Next(reinterpret_cast<const std::uint8_t*>(text.data()), 4, text.size()), 5u);
  // Only three bytes remain from offset 6, too few for the four searched for.
  EXPECT_EQ(abab.Next(reinterpret_cast<const std::uint8_t*>(text.data()), 6, text.size()), blobs::ByteFinder::npos);
}

}  // namespace
}  // namespace uvo::test
