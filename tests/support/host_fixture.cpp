/*
 * Gives each test a fresh host and hands the host call-back to the plug-in units linked into the
 * test binary.
 */
#include "support/host_fixture.h"

#include "host/host_bridge.h"

namespace uvo::test {

void HostTest::SetUp() {
  host_ = std::make_unique<sim::Host>(UVO_PLUGIN_PATH);
  uvo::host::StoreHostCallback(sim::Host::Callback());
}

void HostTest::TearDown() {
  EXPECT_EQ(host_->Live().misuse, 0) << "the plug-in used a host object the host does not know";
  EXPECT_EQ(host_->UnfiredFailures(), 0) << "a host failure was injected that never fired";
  host_.reset();
  uvo::host::StoreHostCallback(nullptr);
}

sim::CallOutcome HostTest::CallNoLeak(std::string_view name, const std::vector<Value>& arguments) {
  const sim::LiveObjects before = host_->Live();
  sim::CallOutcome outcome = host_->Call(name, arguments);
  // The outcome is still returned after a mismatch, because the checks are EXPECT and do not stop
  // the test.
  ExpectSameLive(before, host_->Live(), std::string(name));
  return outcome;
}

void ExpectSameLive(const sim::LiveObjects& before, const sim::LiveObjects& after, const std::string& what) {
  EXPECT_EQ(before.handles, after.handles) << what << " leaked host handles";
  EXPECT_EQ(before.texts, after.texts) << what << " leaked host texts";
  EXPECT_EQ(before.pictures, after.pictures) << what << " leaked host pictures";
  // Compared with the earlier count, so a misuse before this call is not blamed on it; TearDown
  // still demands zero for the whole test.
  EXPECT_EQ(before.misuse, after.misuse) << what << " misused host objects";
}

std::u16string U16(std::string_view utf8) { return sim::Utf8ToUtf16(utf8); }

}  // namespace uvo::test
