#include "costs/day_trades.h"

#include <gtest/gtest.h>

#include <vector>

namespace orva::costs {
namespace {

struct Fill {
  int64_t day;
  bool buy;
  long long quantity, offset;
};

TEST(DayTradeOffsets, ADaysBuysAndSalesOffsetUpToTheSmallerWhateverWasHeld) {
  const std::vector<std::vector<Fill>> days = {
      {{1, true, 1, 0}, {2, true, 1, 0}, {2, false, 2, 1}},  // held from day 1: one lot offsets
      {{2, true, 2, 0}, {2, false, 1, 1}, {2, true, 1, 0}, {2, false, 3, 2}},  // each lot once
      {{2, false, 3, 0}, {2, true, 1, 1}, {2, true, 5, 2}},  // sold first: the later buys offset
  };
  for (const auto& fills : days) {
    DayTradeOffsets offsets;
    for (const Fill& f : fills) {
      EXPECT_EQ(offsets.offset("2330", f.day, f.buy, f.quantity), f.offset);
      offsets.add("2330", f.day, f.buy, f.quantity);
    }
  }
}

TEST(DayTradeOffsets, AskingCountsNothingAndCodesAreApart) {
  DayTradeOffsets offsets;
  offsets.add("2330", 1, true, 2);
  EXPECT_EQ(offsets.offset("2330", 1, false, 5), 2);
  EXPECT_EQ(offsets.offset("2330", 1, false, 5), 2);
  EXPECT_EQ(offsets.offset("2317", 1, false, 2), 0);
  EXPECT_EQ(offsets.offset("2330", 2, false, 2), 0);  // bought the day before: no day trade
  offsets.add("2330", 2, false, 2);
  offsets.take_back("2330", 2, false, 2);  // a fill that failed
  EXPECT_EQ(offsets.offset("2330", 2, true, 1), 0);
  offsets.add("2330", 2, false, 1LL << 62);
  offsets.add("2330", 2, false, 1LL << 62);  // past the largest: held there, not wrapped
  EXPECT_EQ(offsets.offset("2330", 2, true, 3), 3);
}

}  // namespace
}  // namespace orva::costs
