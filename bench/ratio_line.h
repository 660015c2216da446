// The machine-readable summary a benchmark prints beside its own table, one
// line per figure, for scripts/bench.sh to collect:
//   RATIO <tab> benchmark <tab> arrangement <tab> peer <tab> ratio
// (fields are free text without tabs; the ratio is UVO's rate over the
// peer's, above 1 when UVO is faster).
#pragma once

#include <cstdio>
#include <string>

namespace uvo::bench {

inline void PrintRatioLine(const std::string& benchmark, const std::string& arrangement, const std::string& peer,
                           double ratio) {
  std::printf("RATIO\t%s\t%s\t%s\t%.2f\n", benchmark.c_str(), arrangement.c_str(), peer.c_str(), ratio);
}

}  // namespace uvo::bench
