// Daily price limits at the exchange (opt in: Matcher(price_limit=0.1)). Each
// code's band follows its own trades (exchange/price_limits); a trade outside it
// fills nothing, and refusals.cpp refuses limit orders priced outside it.
#include <string>

#include "common/args.h"
#include "common/host.h"
#include "common/price_grid.h"
#include "matcher/matcher_internal.h"

namespace orva::py::matcher {
namespace {

const Keys& k() { return globals->keys; }

CodeLimits* find(Matcher& matcher, const std::string& code) {
  for (CodeLimits& entry : matcher.limits)
    if (entry.code == code) return &entry;
  return nullptr;
}

}  // namespace

void note_price(nb::handle self, Matcher& matcher, nb::handle code, const std::string& text,
                double time, double close) {
  // A code's ticks from the feed share one str: found by identity, no text is compared.
  CodeLimits* entry = nullptr;
  for (CodeLimits& known : matcher.limits)
    if (known.seen.ptr() == code.ptr()) entry = &known;
  if (!entry) entry = find(matcher, text);
  if (!entry) {
    static PyObject* ticks =
        nb::object(nb::module_::import_("orva_backtest.constant").attr("FutureTickSize"))
            .release().ptr();
    const costs::PriceGrid grid = price_grid(code, nb::handle(ticks));
    // Asked once per code: an account without options (or a host's own) has no such series.
    nb::object series = nb::getattr(nb::getattr(self, k().positions), "option_contracts", nb::none());
    const bool option = !series.is_none() && checked(PySequence_Contains(series.ptr(), code.ptr())) == 1;
    matcher.limits.push_back({text, grid.fixed_tick, {}, option});
    entry = &matcher.limits.back();
  }
  if (entry->seen.ptr() != code.ptr()) entry->seen = nb::borrow(code);  // held: never reused
  if (entry->exempt) return;
  entry->limits.trade({entry->code, entry->fixed_tick}, matcher.price_limit, time, close);
}

std::optional<exchange::Band> band_of(Matcher& matcher, const std::string& code) {
  const CodeLimits* entry = find(matcher, code);
  return entry ? entry->limits.band() : std::nullopt;
}

bool within_limits(Matcher& matcher, const std::string& code, double price) {
  const CodeLimits* entry = find(matcher, code);
  return !entry || !entry->limits.band() || entry->limits.band()->contains(price);
}

}  // namespace orva::py::matcher
