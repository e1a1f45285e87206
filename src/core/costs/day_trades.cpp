#include "costs/day_trades.h"

#include <algorithm>

namespace orva::costs {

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
  return buy ? std::min(today->bought + quantity, today->sold) - before
             : std::min(today->bought, today->sold + quantity) - before;
}

void DayTradeOffsets::add(std::string_view code, int64_t day, bool buy, long long quantity) {
  if (quantity <= 0) return;
  auto today = std::find_if(codes_.begin(), codes_.end(),
                            [&](const Today& known) { return known.code == code; });
  if (today == codes_.end()) today = codes_.insert(codes_.end(), Today{std::string(code), day, 0, 0});
  if (today->day != day) *today = Today{today->code, day, 0, 0};
  (buy ? today->bought : today->sold) += quantity;
}

}  // namespace orva::costs
