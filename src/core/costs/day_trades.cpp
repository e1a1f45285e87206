#include "costs/day_trades.h"

#include <algorithm>
#include <limits>

namespace orva::costs {
namespace {

// Quantities a host gives may be vast: sums stop at the largest instead of wrapping.
long long saturated_sum(long long a, long long b) {
  constexpr long long kMost = std::numeric_limits<long long>::max();
  return a > kMost - b ? kMost : a + b;
}

}  // namespace

const DayTradeOffsets::Today* DayTradeOffsets::find(std::string_view code) const {
  for (const Today& today : codes_)
    if (today.code == code) return &today;
  return nullptr;
}

long long DayTradeOffsets::offset(std::string_view code, int64_t day, bool buy,
                                  long long quantity) const {
  const Today* today = find(code);
  if (!today || today->day != day || quantity <= 0) return 0;
  const long long before = std::min(today->bought, today->sold);
  return buy ? std::min(saturated_sum(today->bought, quantity), today->sold) - before
             : std::min(today->bought, saturated_sum(today->sold, quantity)) - before;
}

void DayTradeOffsets::add(std::string_view code, int64_t day, bool buy, long long quantity) {
  if (quantity <= 0) return;
  auto today = std::find_if(codes_.begin(), codes_.end(),
                            [&](const Today& known) { return known.code == code; });
  if (today == codes_.end()) today = codes_.insert(codes_.end(), Today{std::string(code), day, 0, 0});
  if (today->day != day) *today = Today{today->code, day, 0, 0};
  long long& side = buy ? today->bought : today->sold;
  side = saturated_sum(side, quantity);
}

void DayTradeOffsets::take_back(std::string_view code, int64_t day, bool buy, long long quantity) {
  for (Today& today : codes_)
    if (today.code == code && today.day == day && quantity > 0) {
      long long& side = buy ? today.bought : today.sold;
      side = std::max(0LL, side - quantity);
    }
}

}  // namespace orva::costs
