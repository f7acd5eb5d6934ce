// How far local time is ahead of GMT, with the zone in force now.
#pragma once

#include <cstdint>
#include <string>

namespace zorvan {

struct GmtOffset {
  // Whole hours local time is ahead of GMT, counted as hour boundaries between the creation time
  // of DataDir() + "Win.ini" (made when missing; birth time, else modification time) in UTC and
  // the same instant shifted by the offset in force now.
  int32_t hours = 0;
  // The standard zone name, a space and "No daylight", "Daylight", "Unkown zone" (a zone without
  // daylight saving) or "Invalid zone".
  std::string zone;
  // True exactly in daylight saving time.
  bool daylight = false;
};

GmtOffset CurrentGmtOffset();

}  // namespace zorvan
