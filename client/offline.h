// A run that found no network is not a failure of a timer: when every target of a run failed
// for want of one, zorvan-update exits exit_status::kOffline instead.
#pragma once

#include <cstdint>

#include "outcome.h"

namespace zorvan_update {

// The transfer library's numbers (Zorvan.Update1.CheckError) that mean no network: 101 the name
// did not resolve, 102 no connection (no route, nothing listening).
constexpr bool MeansNoNetwork(int32_t libraryError) {
  return libraryError == 101 || libraryError == 102;
}

// The outcomes of one run, told as they come.
class ReachTally {
 public:
  void Add(const Outcome& outcome) {
    ++targets_;
    if (outcome.unreachable) ++unreachable_;
  }
  // Whether the run had targets and none of them could be reached.
  bool NoneReached() const { return targets_ > 0 && unreachable_ == targets_; }

 private:
  int targets_ = 0;
  int unreachable_ = 0;
};

}  // namespace zorvan_update
