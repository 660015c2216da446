// The codec entry points' kept working memory: a buffer given back serves
// the next call of its size, buffers held at the same time are never
// shared, at most kKeptSlots are kept, and unload frees them all.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/kept_buffer.h"

namespace uvo::test {
namespace {

TEST(KeptBuffer, ReusedBoundedAndFreed) {
  ReleaseKeptBuffers();
  char* first = nullptr;
  {
    const KeptBuffer a(1 << 20);
    ASSERT_NE(a.data(), nullptr);
    first = a.data();
  }
  EXPECT_EQ(KeptBytes(), std::size_t{1} << 20);
  {
    // A smaller request takes the kept buffer; one held beside it is another.
    const KeptBuffer again(1000);
    const KeptBuffer beside(1000);
    EXPECT_EQ(again.data(), first);
    EXPECT_NE(beside.data(), first);
    EXPECT_EQ(KeptBytes(), 0u);
  }
  ReleaseKeptBuffers();
  {
    // More held at once than there are slots: the smallest are let go.
    std::vector<std::unique_ptr<KeptBuffer>> held;
    for (std::size_t i = 0; i < kKeptSlots + 2; ++i) held.push_back(std::make_unique<KeptBuffer>(4096 * (i + 1)));
  }
  std::size_t expected = 0;
  for (std::size_t i = 2; i < kKeptSlots + 2; ++i) expected += 4096 * (i + 1);
  EXPECT_EQ(KeptBytes(), expected);
  ReleaseKeptBuffers();
  EXPECT_EQ(KeptBytes(), 0u);
}

}  // namespace
}  // namespace uvo::test
