/*
 * Exercises the in-memory mock trading backend. Fills at a given or assumed price move the USDT
 * cash, the base holding and the symbol's position, while cancel and replace only touch order
 * records. Injected failures leave all state alone. Each test builds a fresh MockTradingBackend,
 * which starts with 10000 USDT free, 0.1 BTC and a BTC-USDT position of 0.1 at 50000, as the case
 * numbers below show. Two helpers read one currency or one position back and fail the test when
 * the read itself errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "test_support.hpp"
#include "trading/mock_backend.hpp"

namespace vesk::trading {
namespace {

using testing::failure_of;

// Sets only symbol, side, quantity and the optional price; every other field keeps the
// PlaceOrderArgs defaults.
PlaceOrderArgs order(std::string symbol, OrderSide side, double quantity, std::optional<double> price = std::nullopt) {
  PlaceOrderArgs req;
  req.symbol = std::move(symbol);
  req.side = side;
  req.quantity = quantity;
  req.price = price;
  return req;
}

// The free amount of a currency the book must hold; a missing one fails the test and gives nullopt.
std::optional<double> free_of(MockTradingBackend& b, const std::string& currency) {
  const auto balance = b.get_balance();
  if (!balance) {
    ADD_FAILURE() << "balance: " << balance.error().message();
    return std::nullopt;
  }
  // The projection on CurrencyBalance::currency matches by name, and the first entry with that
  // name is returned.
  auto it = std::ranges::find(balance->currencies, currency, &CurrencyBalance::currency);
  if (it != balance->currencies.end()) return it->free;
  ADD_FAILURE() << "no currency " << currency;
  return std::nullopt;
}

// nullopt when the book holds no position in `symbol` (or, failing the test, cannot be read).
std::optional<PositionSnapshot> position_of(MockTradingBackend& b, const std::string& symbol) {
  const auto positions = b.get_positions();
  if (!positions) {
    ADD_FAILURE() << "positions: " << positions.error().message();
    return std::nullopt;
  }
  auto it = std::ranges::find(*positions, symbol, &PositionSnapshot::symbol);
  // A missing position is not a test failure here, because a flat book drops the entry and the
  // fill cases rely on that.
  if (it == positions->end()) return std::nullopt;
  return *it;
}

TEST(MockBackend, FillsMoveCashHoldingsAndPositions) {
  struct Case {
    PlaceOrderArgs req;
    double usdt_after;
    std::string base;
    double base_after;
    std::optional<double> position_after;  // nullopt: flat, removed
    double entry_after;
  };
  // Each row starts from the default book. With no price the fill is at 50000, so buying 0.01
  // costs 500 and leaves 9500 USDT. Selling 0.3 against 0.1 flips the position to -0.2 and adds
  // 15000 USDT. Buying 0.1 at 70000 onto 0.1 at 50000 averages the entry to (5000 + 7000) / 0.2 =
  // 60000. A symbol with no dash, such as AAPL, uses the whole symbol as its base currency.
  const Case cases[] = {
      {order("BTC-USDT", OrderSide::Buy, 0.01), 9500.0, "BTC", 0.11, 0.11, 50000.0},
      {order("ETH-USDT", OrderSide::Buy, 1, 2000.0), 8000.0, "ETH", 1.0, 1.0, 2000.0},
      {order("BTC-USDT", OrderSide::Sell, 0.1, 60000.0), 16000.0, "BTC", 0.0, std::nullopt, 0.0},
      {order("BTC-USDT", OrderSide::Sell, 0.3), 25000.0, "BTC", -0.2, -0.2, 50000.0},
      {order("BTC-USDT", OrderSide::Buy, 0.1, 70000.0), 3000.0, "BTC", 0.2, 0.2, 60000.0},
      {order("AAPL", OrderSide::Buy, 0.1, 100.0), 9990.0, "AAPL", 0.1, 0.1, 100.0},
  };
  for (const auto& c : cases) {
    // A new backend per case makes every order the first one, so each gets MOCK-1.
    MockTradingBackend b;
    auto ack = b.place_order(c.req);
    ASSERT_TRUE(ack.has_value()) << ack.error().message();
    EXPECT_EQ(ack->order_id, "MOCK-1");
    EXPECT_EQ(ack->status, "Filled");
    EXPECT_FALSE(ack->confirm_token);
    const auto usdt = free_of(b, "USDT");
    const auto base = free_of(b, c.base);
    ASSERT_TRUE(usdt && base) << c.req.symbol;
    EXPECT_NEAR(*usdt, c.usdt_after, 1e-9) << c.req.symbol;
    EXPECT_NEAR(*base, c.base_after, 1e-12) << c.req.symbol;
    const auto pos = position_of(b, c.req.symbol);
    // Presence is compared first, so a wrongly kept or dropped position is reported before any
    // dereference.
    ASSERT_EQ(pos.has_value(), c.position_after.has_value()) << c.req.symbol;
    if (pos) {
      EXPECT_NEAR(pos->quantity, *c.position_after, 1e-12);
      EXPECT_NEAR(pos->entry_price, c.entry_after, 1e-9);
    }
  }
}

TEST(MockBackend, NewPositionStartsWithZeroPnl) {
  MockTradingBackend b;
  ASSERT_TRUE(b.place_order(order("ETH-USDT", OrderSide::Buy, 1, 2000.0)));
  const auto eth = position_of(b, "ETH-USDT");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->unrealized_pnl, 0.0);
  // A position is stamped with the current time, while the balance keeps the fixed stamp checked
  // below.
  EXPECT_GT(eth->as_of_ms, 1700000000000);
  const auto balance = b.get_balance();
  ASSERT_TRUE(balance.has_value()) << balance.error().message();
  EXPECT_EQ(balance->as_of_ms, 1700000000000);  // fills do not restamp the balance
}

TEST(MockBackend, CancelAndReplaceMessages) {
  MockTradingBackend b;
  // MOCK-1 is a filled Buy on BTC-USDT, and every case below refers to it; a replacement must keep
  // that symbol and side.
  ASSERT_TRUE(b.place_order(order("BTC-USDT", OrderSide::Buy, 0.01)));
  struct Case {
    std::function<TradingResult<OrderAck>()> call;
    std::string message;  // empty: succeeds
  };
  // The cases run in order against one backend. The first cancel succeeds, and later cancels of
  // MOCK-1 fail as already cancelled, even after the replace between them succeeds.
  const Case cases[] = {
      {[&] { return b.replace_order("MOCK-1", order("ETH-USDT", OrderSide::Buy, 1)); },
       "后端调用失败: replace symbol mismatch: expected BTC-USDT, got ETH-USDT"},
      {[&] { return b.replace_order("MOCK-1", order("BTC-USDT", OrderSide::Sell, 1)); },
       "后端调用失败: replace side mismatch: expected Buy, got Sell"},
      {[&] { return b.replace_order("MOCK-7", order("BTC-USDT", OrderSide::Buy, 1)); },
       "后端调用失败: order MOCK-7 not found"},
      {[&] { return b.cancel_order("MOCK-1"); }, ""},
      {[&] { return b.cancel_order("MOCK-1"); }, "后端调用失败: order MOCK-1 already cancelled"},
      {[&] { return b.cancel_order("MOCK-99"); }, "后端调用失败: order MOCK-99 not found"},
      {[&] { return b.replace_order("MOCK-1", order("BTC-USDT", OrderSide::Buy, 0.5)); }, ""},
      {[&] { return b.cancel_order("MOCK-1"); }, "后端调用失败: order MOCK-1 already cancelled"},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    // A success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(result ? std::string() : result.error().message(), c.message);
  }
  // None of the calls above adds an order, so the count stays at the single fill.
  EXPECT_EQ(b.order_count(), 1u);
  const auto btc = position_of(b, "BTC-USDT");
  ASSERT_TRUE(btc);
  EXPECT_NEAR(btc->quantity, 0.11, 1e-12);  // neither cancel nor replace moves the book
}

TEST(MockBackend, CancelAndReplaceAcks) {
  MockTradingBackend b;
  ASSERT_TRUE(b.place_order(order("BTC-USDT", OrderSide::Buy, 0.01)));
  ASSERT_TRUE(b.place_order(order("BTC-USDT", OrderSide::Buy, 0.02)));
  // MOCK-2 is cancelled while MOCK-1 stays live for the replace, and the replace ack echoes the
  // new quantity of 0.5.
  const auto cancelled = b.cancel_order("MOCK-2");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(cancelled->status, "Cancelled");
  auto replaced = b.replace_order("MOCK-1", order("BTC-USDT", OrderSide::Buy, 0.5, 1.0));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(replaced->status, "Replaced");
  EXPECT_EQ(replaced->quantity, 0.5);
}

TEST(MockBackend, InjectedFailuresChangeNothing) {
  MockTradingBackend b;
  // The slots are place_order, balance and positions, in that order, as the messages below show. A
  // set slot fails every call of that kind until it is cleared, which is why the second order
  // fails the same way.
  b.set_failures({"exchange down", std::nullopt, "positions down"});
  EXPECT_EQ(failure_of(b.place_order(order("BTC-USDT", OrderSide::Buy, 1))), "后端调用失败: exchange down");
  EXPECT_EQ(failure_of(b.place_order(order("BTC-USDT", OrderSide::Buy, 1))), "后端调用失败: exchange down");
  EXPECT_EQ(b.order_count(), 0u);
  EXPECT_EQ(free_of(b, "USDT"), 10000.0);
  // The portfolio reports the positions failure though the balance was read.
  EXPECT_EQ(failure_of(b.get_portfolio()), "后端调用失败: positions down");
  b.set_failures({std::nullopt, "balance down", "positions down"});
  // With both reads failing, the balance error is the one reported, so the portfolio reads the
  // balance before the positions.
  EXPECT_EQ(failure_of(b.get_portfolio()), "后端调用失败: balance down");
  // An empty list clears every injected failure.
  b.set_failures({});
  ASSERT_TRUE(b.place_order(order("BTC-USDT", OrderSide::Buy, 1)));
  const auto cancelled = b.cancel_order("MOCK-1");
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(cancelled->order_id, "MOCK-1");  // the sequence did not move while failing
}

TEST(MockBackend, ExpectedFillPriceIsTheAssumedOneWithoutAPrice) {
  MockTradingBackend b;
  // With no price the mock assumes 50000, whatever the symbol.
  EXPECT_EQ(b.expected_fill_price(order("X", OrderSide::Buy, 1)), 50000.0);
  EXPECT_EQ(b.expected_fill_price(order("X", OrderSide::Buy, 1, 12.5)), 12.5);
}

}  // namespace
}  // namespace vesk::trading
