/*
 * An in-memory trading book. Every placed order fills at once, at its own price or at
 * kAssumedFillPrice, and moves cash, holdings and the symbol's position together under one mutex.
 * Orders get sequential ids (MOCK-1, MOCK-2, and so on) and stay in orders_, where cancel and
 * replace can find them and rewrite their status; neither of those changes the balance or the
 * positions. A FailureInjector message makes place, balance or position calls fail with a backend
 * error until set_failures replaces it.
 */
#include "trading/mock_backend.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "core/clock.hpp"

namespace vesk::trading {
namespace {

// The as-of time of the starting balance and position.
constexpr int64_t kInitialAsOfMs = 1700000000000;

int64_t now_ms() { return static_cast<int64_t>(wall_clock_ms()); }

TradingError backend_error(std::string message) { return {TradingError::Backend{std::move(message)}}; }

// "BTC-USDT" -> ("BTC", "USDT"); without a "-" the quote is USDT.
std::pair<std::string, std::string> split_symbol(const std::string& symbol) {
  const size_t dash = symbol.find('-');
  // For example "ETH" gives ("ETH", "USDT"); only the first dash splits the symbol, so "A-B-C"
  // gives ("A", "B-C").
  if (dash == std::string::npos) return {symbol, "USDT"};
  return {symbol.substr(0, dash), symbol.substr(dash + 1)};
}

}  // namespace

// Starts with 10000 USDT and 0.1 BTC free, plus a 0.1 BTC-USDT long with an entry price of 50000.
MockTradingBackend::MockTradingBackend()
    : balance_{{{"USDT", 10000.0, 0.0}, {"BTC", 0.1, 0.0}}, kInitialAsOfMs},
      positions_{{"BTC-USDT", 0.1, 50000.0, 100.0, kInitialAsOfMs}} {}

std::optional<std::string> MockTradingBackend::injected(std::optional<std::string> FailureInjector::*which) const {
  // Reads the chosen member of failures_ through a pointer to member, so one helper serves all
  // three operations.
  return failures_.*which;
}

void MockTradingBackend::set_failures(FailureInjector failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

TradingResult<OrderAck> MockTradingBackend::place_order(const PlaceOrderArgs& req) {
  std::lock_guard lock(mutex_);
  // The failure is returned before the sequence advances, so a failed call uses up no id.
  if (auto message = injected(&FailureInjector::place_order)) return std::unexpected(backend_error(*message));
  const uint64_t n = ++sequence_;
  OrderAck ack{fmt::format("MOCK-{}", n), req.symbol, req.side, req.quantity, "Filled", now_ms(), std::nullopt};
  orders_.push_back(ack);
  const auto [base, quote] = split_symbol(req.symbol);
  const double s = req.side == OrderSide::Buy ? 1.0 : -1.0;
  // Worked example: buying 0.01 BTC-USDT with no price uses 50000, so USDT free drops by 500 and
  // BTC free rises by 0.01; a sell reverses both signs.
  const double p = req.price.value_or(kAssumedFillPrice);
  adjust_currency(quote, -s * (req.quantity * p));
  adjust_currency(base, s * req.quantity);
  move_position(req.symbol, s * req.quantity, p);
  return ack;
}

void MockTradingBackend::adjust_currency(const std::string& currency, double delta) {
  auto& lines = balance_.currencies;
  auto it = std::find_if(lines.begin(), lines.end(), [&](const CurrencyBalance& c) { return c.currency == currency; });
  // A currency not yet held is added with the delta as its free amount, so spending a currency
  // that isn't held leaves its line negative.
  if (it == lines.end()) lines.push_back({currency, delta, 0.0});
  else it->free += delta;
}

void MockTradingBackend::move_position(const std::string& symbol, double q, double price) {
  auto it = std::find_if(positions_.begin(), positions_.end(),
                         [&](const PositionSnapshot& p) { return p.symbol == symbol; });
  if (it == positions_.end()) {
    // A new symbol opens at the fill price; a quantity within the tolerance opens nothing.
    if (std::fabs(q) > kFlatTolerance) positions_.push_back({symbol, q, price, 0.0, now_ms()});
    return;
  }
  const double z = it->quantity;
  // Closing to within the tolerance removes the entry, rather than leaving a position of zero.
  if (std::fabs(q + z) < kFlatTolerance) {
    std::erase_if(positions_, [&](const PositionSnapshot& p) { return p.symbol == symbol; });
    return;
  }
  // The entry price moves only when a long grows.
  if (q > 0 && z > 0) it->entry_price = (q * price + z * it->entry_price) / (q + z);
  it->quantity = q + z;
}

TradingResult<BalanceSnapshot> MockTradingBackend::get_balance() {
  std::lock_guard lock(mutex_);
  if (auto message = injected(&FailureInjector::get_balance)) return std::unexpected(backend_error(*message));
  return balance_;
}

TradingResult<std::vector<PositionSnapshot>> MockTradingBackend::get_positions() {
  std::lock_guard lock(mutex_);
  if (auto message = injected(&FailureInjector::get_positions)) return std::unexpected(backend_error(*message));
  return positions_;
}

TradingResult<PortfolioSnapshot> MockTradingBackend::get_portfolio() {
  std::lock_guard lock(mutex_);
  // The balance error wins when both fail.
  if (auto message = injected(&FailureInjector::get_balance)) return std::unexpected(backend_error(*message));
  if (auto message = injected(&FailureInjector::get_positions)) return std::unexpected(backend_error(*message));
  // Both are copied under one lock, so they reflect the same moment, which separate get_balance
  // and get_positions calls do not guarantee.
  return PortfolioSnapshot{balance_, positions_};
}

TradingResult<OrderAck> MockTradingBackend::cancel_order(std::string_view order_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(orders_.begin(), orders_.end(), [&](const OrderAck& a) { return a.order_id == order_id; });
  if (it == orders_.end()) return std::unexpected(backend_error(fmt::format("order {} not found", order_id)));
  // The ack stays in orders_; cancelled_ marks it so that a second cancel fails.
  if (cancelled_.contains(it->order_id))
    return std::unexpected(backend_error(fmt::format("order {} already cancelled", order_id)));
  it->status = "Cancelled";
  it->timestamp_ms = now_ms();
  cancelled_.insert(it->order_id);
  return *it;
}

TradingResult<OrderAck> MockTradingBackend::replace_order(std::string_view order_id, const PlaceOrderArgs& new_req) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(orders_.begin(), orders_.end(), [&](const OrderAck& a) { return a.order_id == order_id; });
  if (it == orders_.end()) return std::unexpected(backend_error(fmt::format("order {} not found", order_id)));
  if (it->symbol != new_req.symbol)
    return std::unexpected(
        backend_error(fmt::format("replace symbol mismatch: expected {}, got {}", it->symbol, new_req.symbol)));
  if (it->side != new_req.side)
    return std::unexpected(backend_error(fmt::format("replace side mismatch: expected {}, got {}",
                                                     side_label(it->side), side_label(new_req.side))));
  // Only the quantity, status and time change; the balance and positions keep the effects of the
  // original fill.
  it->quantity = new_req.quantity;
  it->status = "Replaced";
  it->timestamp_ms = now_ms();
  return *it;
}

std::vector<OrderAck> MockTradingBackend::orders() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers can read it after the lock is released.
  return orders_;
}

uint64_t MockTradingBackend::order_count() const {
  std::lock_guard lock(mutex_);
  return orders_.size();
}

}  // namespace vesk::trading
