// A run that found no network is not a failure of a timer: when every target of a run failed
// for want of one, zorvan-update exits exit_status::kOffline instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/outcome.h"

namespace zorvan_update {

// The transfer library's numbers (Zorvan.Update1.CheckError) that mean no network: 101 the name
// did not resolve, 102 no connection (no route, nothing listening).
constexpr bool MeansNoNetwork(int32_t libraryError) {
  return libraryError == 101 || libraryError == 102;
}

// Whether a check of url that failed with libraryError failed for want of a network. The library
// gives 101 also to a URL it refuses outright (user information in an https URL), which no
// network would mend: such a URL is a failure.
constexpr bool Unreachable(int32_t libraryError, std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::string_view authority = url.substr(start, url.find_first_of("/?#", start) - start);
  return MeansNoNetwork(libraryError) && authority.find('@') == std::string_view::npos;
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
