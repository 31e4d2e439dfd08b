#pragma once
// In-memory backend: fills every order at once against a demonstration book.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "trading/backend.hpp"

namespace vesk::trading {

// Fault injection for tests: while a message is set, that operation fails with it.
struct FailureInjector {
  std::optional<std::string> place_order;
  std::optional<std::string> get_balance;
  std::optional<std::string> get_positions;
};

class MockTradingBackend final : public TradingBackend {
 public:
  static constexpr double kAssumedFillPrice = 50000.0;  // for requests without a price
  static constexpr double kFlatTolerance = 2.220446049250313e-16;

  MockTradingBackend();

  std::string name() const override { return "mock"; }
  TradingResult<OrderAck> place_order(const PlaceOrderArgs& req) override;
  TradingResult<BalanceSnapshot> get_balance() override;
  TradingResult<std::vector<PositionSnapshot>> get_positions() override;
  TradingResult<PortfolioSnapshot> get_portfolio() override;  // balance and positions of one moment
  TradingResult<OrderAck> cancel_order(std::string_view order_id) override;
  TradingResult<OrderAck> replace_order(std::string_view order_id, const PlaceOrderArgs& new_req) override;
  std::optional<double> expected_fill_price(const PlaceOrderArgs& req) const override {
    return req.price.value_or(kAssumedFillPrice);
  }

  uint64_t order_count() const;
  std::vector<OrderAck> orders() const;  // every ack issued, in issue order, as it stands now
  void set_failures(FailureInjector failures);

 private:
  // The callers hold mutex_.
  std::optional<std::string> injected(std::optional<std::string> FailureInjector::*which) const;
  void adjust_currency(const std::string& currency, double delta);
  void move_position(const std::string& symbol, double signed_quantity, double price);

  // One lock over the whole book, so that every order's effects (id, ack, cash, holdings,
  // position) appear at once and ids enter the list in the order they are issued.
  mutable std::mutex mutex_;
  std::vector<OrderAck> orders_;      // in issue order
  BalanceSnapshot balance_;
  std::vector<PositionSnapshot> positions_;
  uint64_t sequence_ = 0;             // last order number issued
  std::set<std::string> cancelled_;
  FailureInjector failures_;
};

}  // namespace vesk::trading
