#include "costs/day_trades.h"

#include <algorithm>

namespace orva::costs {

long long DayTradeOffsets::fill(std::string_view code, int64_t day, bool buy, long long quantity) {
  auto found = std::find_if(codes_.begin(), codes_.end(),
                            [&](const Today& today) { return today.code == code; });
  if (found == codes_.end()) found = codes_.insert(codes_.end(), Today{std::string(code), day, 0, 0, 0});
  if (found->day != day) *found = Today{found->code, day, 0, 0, 0};
  const long long other = buy ? found->sold : found->bought;
  const long long offset = std::max(0LL, std::min(quantity, other - found->offset));
  found->offset += offset;
  (buy ? found->bought : found->sold) += std::max(0LL, quantity);
  return offset;
}

}  // namespace orva::costs
