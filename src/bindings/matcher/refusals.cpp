// Orders the exchange refuses on arrival under the Taiwan rules: a stock's limit price off
// the tick grid (opt in: Matcher(tick_grid=True)), and a limit price outside the day's
// band (Matcher(price_limit=0.1)). A refused order gets its order report and never enters
// the book; a refused price change leaves the order as it was.
#include <cstdio>
#include <string>

#include "common/args.h"
#include "common/host.h"
#include "costs/price_band.h"
#include "matcher/matcher_internal.h"

namespace orva::py::matcher {
namespace {

const Keys& k() { return globals->keys; }

std::string price_text(double price) {
  char text[64];
  std::snprintf(text, sizeof text, "%.12g", price);  // a price just off the grid shows it
  return text;
}

// The refusal as a code object for the order report: RejectCode.`member`, its message
// followed by `detail`.
nb::object rejection(const char* member, const std::string& detail) {
  // Kept for good: module teardown order at exit is unspecified.
  static PyObject* codes =
      nb::object(nb::module_::import_("orva_backtest.constant").attr("RejectCode")).release().ptr();
  static PyObject* make =
      nb::object(nb::module_::import_("types").attr("SimpleNamespace")).release().ptr();
  nb::object code = nb::handle(codes).attr(member);
  return nb::handle(make)(
      nb::arg("code") = code.attr("code"),
      nb::arg("message") = nb::str((text_of(code.attr("message")) + ": " + detail).c_str()));
}

void refuse(nb::handle self, nb::handle order, nb::handle operation, const char* member,
            const std::string& detail, const std::string& why) {
  add_response_to_queue(self, build_order_response(self, order, operation, rejection(member, detail)));
  console_print("[red]委託單 " + text_of(item(order, k().trade_id)) + " 被交易所拒絕: " + why + "[/red]");
}

}  // namespace

bool exchange_refuses(nb::handle self, nb::handle order, nb::handle operation) {
  Matcher& matcher = state_of(self);
  if ((!matcher.tick_grid && matcher.price_limit <= 0) ||
      !equals(item(order, k().price_type), globals->price_lmt))
    return false;
  const std::string code = text_of(item(order, k().code));
  const double price = require_number(item(order, k().price), "price");
  if (matcher.tick_grid && equals(item(order, k().product_type), k().stock)) {
    if (const double tick = costs::missed_stock_tick(code, price); tick > 0) {
      refuse(self, order, operation, "TickSize",
             price_text(price) + " (此價位每檔 " + price_text(tick) + ")",
             "價格 " + price_text(price) + " 不合升降單位");
      return true;
    }
  }
  if (matcher.price_limit <= 0) return false;
  const auto band = band_of(matcher, code);
  if (!band || band->contains(price)) return false;
  refuse(self, order, operation, "PriceLimit",
         price_text(price) + " 不在 " + price_text(band->low) + " ~ " + price_text(band->high) + " 之間",
         "價格 " + price_text(price) + " 超出當日漲跌幅限制");
  return true;
}

}  // namespace orva::py::matcher
