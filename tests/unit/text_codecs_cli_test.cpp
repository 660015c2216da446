// The text codecs as uvo-host users see them: what a one-line script prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace uvo::test {
namespace {

// Runs one line of script through the uvo-host program by way of the shell and compares everything
// it prints, failing if the exit status is not 0.
std::string RunUvoHost(const std::string& code) {
  // The code stands between single quotes, so it cannot hold one itself.
  const std::string command = std::string(UVO_HOST_PATH) + " -e '" + code + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << code;
  return output;
}

TEST(UvoHostTextCodecs, PrintsTheEncodedURLAndTheTextWithoutTags) {
  EXPECT_EQ(RunUvoHost("print(UVO_EncodeURL(\"a b&c/é\", 0))"), "a+b%26c%2F%C3%A9\n");
  EXPECT_EQ(RunUvoHost("print(UVO_DecodeHTMLEntities(\"&lt;b&gt;x&lt;/b&gt;\", 2))"), "x\n");
}

}  // namespace
}  // namespace uvo::test
