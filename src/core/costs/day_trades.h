// Same-day offsets of an account's stock trades, as a cash day trade is settled: on one
// trading day a code's bought and sold quantities offset each other up to the smaller of
// the two, whatever was held before. A sale so offset pays the day-trade tax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orva::costs {

class DayTradeOffsets {
 public:
  // How much of a fill of `quantity` of `code` on trading `day` would offset what the other
  // side filled earlier that day and no fill offset yet. Nothing is counted.
  long long offset(std::string_view code, int64_t day, bool buy, long long quantity) const;
  // Counts the fill; take_back uncounts one that failed.
  void add(std::string_view code, int64_t day, bool buy, long long quantity);
  void take_back(std::string_view code, int64_t day, bool buy, long long quantity);

 private:
  struct Today {
    std::string code;
    int64_t day;
    long long bought, sold;  // what offsets is the smaller
  };
  const Today* find(std::string_view code) const;
  std::vector<Today> codes_;  // few codes: a scan beats a hash
};

}  // namespace orva::costs
