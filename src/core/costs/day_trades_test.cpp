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
  for (size_t i = 0; i < fills.size(); ++i)
    EXPECT_EQ(offsets.fill("2330", fills[i].day, fills[i].buy, fills[i].quantity), fills[i].offset)
        << "fill " << i;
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

TEST(DayTradeOffsets, ANewDayStartsAfreshAndCodesAreApart) {
  DayTradeOffsets offsets;
  EXPECT_EQ(offsets.fill("2330", 1, true, 2), 0);
  EXPECT_EQ(offsets.fill("2317", 1, false, 2), 0);
  EXPECT_EQ(offsets.fill("2330", 2, false, 2), 0);  // bought yesterday: no day trade
  EXPECT_EQ(offsets.fill("2330", 2, true, 1), 1);
}

}  // namespace
}  // namespace orva::costs
