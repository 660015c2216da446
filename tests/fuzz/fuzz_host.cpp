/*
 * Runs commands on one host shared by the whole process and compares its live-object counts around
 * each checked call, so a leak aborts at the input that caused it.
 */
#include "fuzz_host.h"

#include <cstdio>
#include <cstdlib>

namespace uvo::fuzz {

sim::Host& FuzzHost() {
  // Never deleted, so its destructor does not run at exit.
  static sim::Host* host = new sim::Host(UVO_PLUGIN_PATH);
  return *host;
}

sim::CallOutcome CallChecked(const char* name, const std::vector<sim::Value>& arguments) {
  sim::Host& host = FuzzHost();
  const sim::LiveObjects before = host.Live();
  sim::CallOutcome outcome = host.Call(name, arguments);
  const sim::LiveObjects after = host.Live();
  if (before.handles != after.handles || before.texts != after.texts || before.pictures != after.pictures ||
      after.misuse != 0) {
    std::fprintf(stderr, "%s leaked or misused host objects\n", name);
    std::abort();
  }
  return outcome;
}

}  // namespace uvo::fuzz
