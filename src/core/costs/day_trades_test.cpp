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

void expect_offsets(const std::vector<Fill>& fills) {
  DayTradeOffsets offsets;
  for (size_t i = 0; i < fills.size(); ++i) {
    const Fill& f = fills[i];
    EXPECT_EQ(offsets.offset("2330", f.day, f.buy, f.quantity), f.offset) << "fill " << i;
    offsets.add("2330", f.day, f.buy, f.quantity);
  }
}

TEST(DayTradeOffsets, ABuyThenASaleOffsetWhateverWasHeld) {
  // Held from day 1; on day 2 a lot bought and two sold: one lot is a day trade.
  expect_offsets({{1, true, 1, 0}, {2, true, 1, 0}, {2, false, 2, 1}});
}

TEST(DayTradeOffsets, EachLotOffsetsOnce) {
  expect_offsets({{2, true, 2, 0}, {2, false, 1, 1}, {2, true, 1, 0}, {2, false, 3, 2}});
}

TEST(DayTradeOffsets, SellingFirstIsOffsetByTheLaterBuy) {
  expect_offsets({{2, false, 3, 0}, {2, true, 1, 1}, {2, true, 5, 2}});
}

TEST(DayTradeOffsets, OnlyWhatIsAddedCountsAndCodesAreApart) {
  DayTradeOffsets offsets;
  offsets.add("2330", 1, true, 2);
  EXPECT_EQ(offsets.offset("2330", 1, false, 5), 2);
  EXPECT_EQ(offsets.offset("2330", 1, false, 5), 2);  // asking counts nothing
  EXPECT_EQ(offsets.offset("2317", 1, false, 2), 0);
  EXPECT_EQ(offsets.offset("2330", 2, false, 2), 0);  // bought the day before: no day trade
  offsets.add("2330", 2, false, 2);
  EXPECT_EQ(offsets.offset("2330", 2, true, 1), 1);
  offsets.take_back("2330", 2, false, 2);
  EXPECT_EQ(offsets.offset("2330", 2, true, 1), 0);
  offsets.add("2330", 2, false, 1LL << 62);
  offsets.add("2330", 2, false, 1LL << 62);  // past the largest: held there, not wrapped
  EXPECT_EQ(offsets.offset("2330", 2, true, 3), 3);
}

}  // namespace
}  // namespace orva::costs
