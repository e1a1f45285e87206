// Day trades under market rules with a day-trade rate: how much of a stock fill the other
// side's fills of its trading day offset (core costs::DayTradeOffsets), and which sales that
// pays for. A sale covering longs pays the reduced rate at once on its offset part; a sale
// that opens a short owes its tax when the short is covered, so the short entry carries how
// much of it was offset (`day_trade_qty`), by buys before it or by later buys of its day.
#include <algorithm>
#include <cmath>
#include <string>

#include "calendar/taipei.h"
#include "common/host.h"
#include "positions/positions_internal.h"

namespace orva::py::positions {

namespace {

bool usable_time(double seconds) { return std::isfinite(seconds) && std::fabs(seconds) <= kLatestSeconds; }

// Only cash trades offset at the reduced rate: a margin purchase or a short sale on credit
// settles through the credit account and pays the full tax. None given is cash.
bool cash(nb::handle record) {
  nb::object cond = item_or_none(record, keys().order_cond);
  return cond.is_none() || (PyUnicode_Check(cond.ptr()) && text_of(cond) == "Cash");
}

}  // namespace

int64_t trading_day(nb::handle record) {
  nb::object stamp = item(record, keys().exchange_ts);
  const double seconds = require_number(stamp, "exchange_ts");
  if (!usable_time(seconds)) raise_value_error("exchange_ts 不是可用的時間: " + text_of(stamp));
  return calendar::taipei_day(seconds);
}

DayTradeShare day_trade_share(nb::handle self, nb::handle fill, nb::handle product_type,
                              const costs::MarketRules* rules) {
  DayTradeShare share;
  if (!rules || std::isnan(rules->day_trade_rate) || product_of(product_type) != Product::Stock)
    return share;
  const Keys& k = keys();
  if (!cash(fill)) return share;
  share.counted = true;
  share.code = text_of(item(fill, k.code));
  share.day = trading_day(fill);
  share.buy = is_buy(item(fill, k.action));
  share.quantity = require_int(item(fill, k.quantity), "quantity");
  share.offset = nb::inst_ptr<Positions>(self)->day_trades.offset(share.code, share.day, share.buy,
                                                                 share.quantity);
  return share;
}

void count_day_trade(nb::handle self, const DayTradeShare& share) {
  if (share.counted)
    nb::inst_ptr<Positions>(self)->day_trades.add(share.code, share.day, share.buy, share.quantity);
}

void take_back_day_trade(nb::handle self, const DayTradeShare& share) {
  if (share.counted)
    nb::inst_ptr<Positions>(self)->day_trades.take_back(share.code, share.day, share.buy,
                                                        share.quantity);
}

long long day_trade_mark(nb::handle entry, long long open_qty) {
  nb::object mark = item_or_none(entry, keys().day_trade_qty);
  if (mark.is_none()) return 0;
  return std::clamp(require_int(mark, "day_trade_qty"), 0LL, open_qty);
}

void set_day_trade_mark(nb::handle entry, long long quantity) {
  if (quantity > 0)
    entry[keys().day_trade_qty] = quantity;
  else if (PyDict_DelItem(entry.ptr(), keys().day_trade_qty.ptr()) < 0)
    PyErr_Clear();  // it had none
}

ShortMarks::ShortMarks(nb::handle shorts, int64_t day, long long offset) {
  try {
    const Py_ssize_t count = checked(PyObject_Length(shorts.ptr()));
    for (Py_ssize_t i = 0; i < count && offset > 0; ++i) {
      nb::object entry = shorts[i];
      if (!cash(entry)) continue;  // a short sale on credit takes no offset
      // An entry of no usable time (booked without the rules) is of no day.
      nb::object stamp = item_or_none(entry, keys().exchange_ts);
      if (!PyFloat_Check(stamp.ptr()) && !PyLong_Check(stamp.ptr())) continue;
      const double seconds = require_number(stamp, "exchange_ts");
      if (!usable_time(seconds) || calendar::taipei_day(seconds) != day) continue;
      const long long open_qty = require_int(item(entry, keys().quantity), "quantity");
      const long long marked = day_trade_mark(entry, open_qty);
      const long long more = std::min(offset, open_qty - marked);
      if (more <= 0) continue;
      marked_.emplace_back(entry, item_or_none(entry, keys().day_trade_qty));
      set_day_trade_mark(entry, marked + more);
      offset -= more;
    }
  } catch (const std::exception&) {  // a forced unwind at exit is none: it passes untouched
    undo();
    throw;
  }
}

void ShortMarks::undo() {
  for (auto& [entry, before] : marked_) {
    if (before.is_none()) {
      if (PyDict_DelItem(entry.ptr(), keys().day_trade_qty.ptr()) < 0) PyErr_Clear();
    } else if (PyObject_SetItem(entry.ptr(), keys().day_trade_qty.ptr(), before.ptr()) < 0) {
      PyErr_Clear();
    }
  }
  marked_.clear();
}

}  // namespace orva::py::positions
