// The text codecs as uvo-host users see them: what a one-line script prints.
#include <gtest/gtest.h>

#include <string>

#include "support/peer.h"

namespace uvo::test {
namespace {

std::string RunUvoHost(const std::string& code) {
  const ProgramRun run = RunProgram({UVO_HOST_PATH, "-e", code}, "", "");
  EXPECT_EQ(run.status, 0) << code << "\n" << run.err;
  return run.out;
}

TEST(UvoHostTextCodecs, PrintsTheEncodedURLAndTheTextWithoutTags) {
  EXPECT_EQ(RunUvoHost("print(UVO_EncodeURL(\"a b&c/é\", 0))"), "a+b%26c%2F%C3%A9\n");
  EXPECT_EQ(RunUvoHost("print(UVO_DecodeHTMLEntities(\"&lt;b&gt;x&lt;/b&gt;\", 2))"), "x\n");
}

}  // namespace
}  // namespace uvo::test
