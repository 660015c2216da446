// Fixtures for C++ tests: a host stand-in with UVO.4DX loaded, whose
// call-back is also given to the plug-in units linked into the test binary,
// so that internal units and the entry point share one host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host.h"

namespace uvo::test {

using sim::Value;

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Fails the test when the plug-in named an object the host does not know,
  // or when a host failure the test injected never fired.
  void TearDown() override;

  sim::Host& host() { return *host_; }
  sim::CallOutcome Call(std::string_view name, const std::vector<Value>& arguments = {}) {
    return host_->Call(name, arguments);
  }
  // Calls a command and checks that it left no host object behind.
  sim::CallOutcome CallNoLeak(std::string_view name, const std::vector<Value>& arguments = {});

  std::unique_ptr<sim::Host> host_;
};

// Live host objects must be equal before and after.
void ExpectSameLive(const sim::LiveObjects& before, const sim::LiveObjects& after, const std::string& what);

// A text in host form (UTF-16) from UTF-8.
std::u16string U16(std::string_view utf8);

}  // namespace uvo::test
