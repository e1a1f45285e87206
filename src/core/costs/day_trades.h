// Same-day offsets of an account's stock trades, as a cash day trade is settled: on one
// trading day a code's bought and sold quantities offset each other, in the order the fills
// come, up to the smaller of the two, whatever was held before. A sale so offset pays the
// day-trade tax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orva::costs {

class DayTradeOffsets {
 public:
  // A fill of `quantity` (above 0) of `code` on trading `day`: how much of it offsets what
  // the other side filled earlier that day and no fill offset yet.
  long long fill(std::string_view code, int64_t day, bool buy, long long quantity);

 private:
  struct Today {
    std::string code;
    int64_t day;
    long long bought, sold, offset;
  };
  std::vector<Today> codes_;  // few codes: a scan beats a hash
};

}  // namespace orva::costs
