// Guarantees that must hold when several threads drive one tool, backend or collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"
#include "trading/cancel_order_tool.hpp"
#include "trading/mock_backend.hpp"
#include "trading/place_order_tool.hpp"

namespace vesk::trading {
namespace {

using testing::text_of;

constexpr int kThreads = 8;

// Runs `body(thread_index)` on kThreads threads released together.
template <class Body>
void race(Body body) {
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
}

TEST(TradingConcurrency, OneTokenIsConfirmedExactlyOnce) {
  auto backend = std::make_shared<MockTradingBackend>();
  PlaceOrderTool tool(backend, SafetyMode::TwoPhase, RiskLimits{}, std::make_shared<DailyCounter>());
  for (int round = 0; round < 20; ++round) {
    const auto parked = testing::answer_of(tool.execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.01})"));
    ASSERT_TRUE(parked);
    const auto parked_token = text_of(*parked, "confirm_token");
    ASSERT_TRUE(parked_token);
    const std::string token = *parked_token;
    const std::string confirm =
        R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.01,"extras":{"confirm_token":")" + token + R"("}})";
    std::atomic<int> sent{0}, not_found{0};
    race([&](int) {
      auto result = tool.execute(confirm);
      if (result) ++sent;
      else if (result.error().message() == "工具执行失败: 未找到待确认订单: " + token) ++not_found;
    });
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(not_found.load(), kThreads - 1);
  }
  EXPECT_EQ(backend->order_count(), 20u);
}

TEST(TradingConcurrency, OneOrderIsCancelledExactlyOnce) {
  auto backend = std::make_shared<MockTradingBackend>();
  auto metrics = std::make_shared<TradingMetrics>();
  CancelOrderTool tool(backend, RiskLimits{}, std::make_shared<DailyCounter>());
  tool.attach_metrics(metrics);
  PlaceOrderArgs req;
  req.symbol = "BTC-USDT";
  req.quantity = 0.01;
  constexpr int kOrders = 20;
  for (int i = 0; i < kOrders; ++i) ASSERT_TRUE(backend->place_order(req));
  std::atomic<int> cancelled{0};
  for (int i = 1; i <= kOrders; ++i) {
    const std::string args = R"({"order_id":"MOCK-)" + std::to_string(i) + R"("})";
    race([&](int) {
      if (tool.execute(args)) ++cancelled;
    });
  }
  EXPECT_EQ(cancelled.load(), kOrders);
  const auto samples = metrics->snapshot_filtered("trading_cancels_total");
  double ok = 0, error = 0;
  for (const auto& s : samples) (s.labels.at("status") == "Cancelled" ? ok : error) += s.value;
  EXPECT_EQ(ok, kOrders);
  EXPECT_EQ(error, kOrders * (kThreads - 1));
}

TEST(TradingConcurrency, DailyCeilingIsNeverPassed) {
  constexpr uint32_t kCeiling = 13;
  auto backend = std::make_shared<MockTradingBackend>();
  RiskLimits limits;
  limits.max_daily_orders = kCeiling;
  PlaceOrderTool tool(backend, SafetyMode::Direct, limits, std::make_shared<DailyCounter>());
  std::atomic<int> sent{0};
  race([&](int) {
    for (int k = 0; k < 10; ++k)
      if (tool.execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.001})")) ++sent;
  });
  EXPECT_EQ(sent.load(), static_cast<int>(kCeiling));
  EXPECT_EQ(backend->order_count(), kCeiling);

  DailyCounter counter;
  std::atomic<int> passed{0};
  race([&](int) {
    for (int k = 0; k < 100; ++k)
      if (counter.increment_and_check(kCeiling)) ++passed;
  });
  EXPECT_EQ(passed.load(), static_cast<int>(kCeiling));
  EXPECT_EQ(counter.today_count(), static_cast<uint32_t>(kThreads * 100));
}

TEST(TradingConcurrency, MetricTotalsEqualRecordedCalls) {
  constexpr int kPerThread = 200;
  TradingMetrics metrics;
  std::atomic<uint64_t> observed{0};
  metrics.set_observer([&](const MetricSample&) { ++observed; });
  race([&](int i) {
    const std::string symbol = i % 2 ? "BTC-USDT" : "ETH-USDT";
    for (int k = 0; k < kPerThread; ++k) {
      metrics.record_order(symbol, "Buy", "Filled", "direct", 10);
      metrics.record_cancel(k % 3 ? "Cancelled" : "Error", "direct");
      metrics.record_risk_block(RiskRule::MaxPositionAbs, "direct");
    }
  });
  const auto total = [&](std::string_view name) {
    double sum = 0;
    for (const auto& s : metrics.snapshot_filtered(name)) sum += s.value;
    return sum;
  };
  const double calls = kThreads * kPerThread;
  EXPECT_EQ(total("trading_orders_total"), calls);
  EXPECT_EQ(total("trading_cancels_total"), calls);
  EXPECT_EQ(total("trading_risk_blocks_total"), calls);
  EXPECT_EQ(total("trading_order_latency_ns"), calls * 10);
  uint64_t latency_count = 0;
  for (const auto& s : metrics.snapshot_filtered("trading_order_latency_ns")) latency_count += s.count.value_or(0);
  EXPECT_EQ(latency_count, static_cast<uint64_t>(calls));
  EXPECT_EQ(observed.load(), static_cast<uint64_t>(calls * 3));
}

TEST(TradingConcurrency, SharedBackendKeepsItsBookConsistent) {
  auto backend = std::make_shared<MockTradingBackend>();
  PlaceOrderTool tool(backend, SafetyMode::Direct, RiskLimits{}, std::make_shared<DailyCounter>());
  race([&](int i) {
    const char* buy = R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.5,"price":100.0})";
    const char* sell = R"({"symbol":"BTC-USDT","side":"Sell","quantity":0.5,"price":100.0})";
    for (int k = 0; k < 50; ++k) ASSERT_TRUE(tool.execute(i % 2 ? buy : sell));
  });
  EXPECT_EQ(backend->order_count(), static_cast<uint64_t>(kThreads * 50));
  const auto balance = backend->get_balance();
  ASSERT_TRUE(balance.has_value()) << balance.error().message();
  ASSERT_EQ(balance->currencies.size(), 2u);
  EXPECT_NEAR(balance->currencies[0].free, 10000.0, 1e-6);  // as many buys as sells at one price
  EXPECT_NEAR(balance->currencies[1].free, 0.1, 1e-9);
}

// Eight buys of 0.04 over a long of 0.1 against a limit of 0.15: each one alone would pass, any two
// together would not. Whichever way the order is sent, at most one may get through, and the
// position may never end above the limit. Many rounds, because a lost race is not every time.
TEST(TradingConcurrency, PositionLimitHoldsAgainstConcurrentBuys) {
  constexpr double kLimit = 0.15;
  constexpr int kRounds = 25;
  const std::string buy = R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.04)";
  for (const SafetyMode mode : {SafetyMode::Direct, SafetyMode::TwoPhase}) {
    SCOPED_TRACE(std::string(mode_label(mode)));
    int most_passed = 0, rounds_over = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto backend = std::make_shared<MockTradingBackend>();
      RiskLimits limits;
      limits.max_position_abs = kLimit;
      PlaceOrderTool tool(backend, mode, limits, std::make_shared<DailyCounter>());
      // In two-phase mode each thread confirms its own parked order.
      std::vector<std::string> calls(kThreads, buy + "}");
      if (mode == SafetyMode::TwoPhase)
        for (auto& call : calls) {
          const auto parked = testing::answer_of(tool.execute(call));
          ASSERT_TRUE(parked);
          const auto token = text_of(*parked, "confirm_token");
          ASSERT_TRUE(token);
          call = buy + R"(,"extras":{"confirm_token":")" + *token + R"("}})";
        }
      std::atomic<int> passed{0};
      race([&](int i) {
        if (tool.execute(calls[i])) ++passed;
      });
      most_passed = std::max(most_passed, passed.load());
      auto positions = backend->get_positions();
      ASSERT_TRUE(positions.has_value()) << positions.error().message();
      ASSERT_EQ(positions->size(), 1u);
      if ((*positions)[0].quantity > kLimit + 1e-9) ++rounds_over;
      EXPECT_EQ(backend->order_count(), static_cast<uint64_t>(passed.load()));
    }
    EXPECT_EQ(most_passed, 1) << "of " << kThreads << " concurrent buys, at most one fits under the limit";
    EXPECT_EQ(rounds_over, 0) << "rounds of " << kRounds << " that ended above the limit";
  }
}

// Readers of the book run while orders fill. Every order moves the base currency and the position
// by the same signed quantity, and the quote currency by that quantity times the fill price, so a
// reader sees both invariants hold unless it caught an order half applied.
TEST(TradingConcurrency, PortfolioNeverShowsAHalfAppliedOrder) {
  constexpr int kWriters = 6;
  constexpr int kOrdersPerWriter = 300;
  constexpr double kPrice = MockTradingBackend::kAssumedFillPrice;
  constexpr double kValue = 10000.0 + 0.1 * kPrice;  // USDT plus BTC at the fill price, from the start
  auto backend = std::make_shared<MockTradingBackend>();
  std::atomic<int> writers_done{0}, reads{0}, torn{0};
  race([&](int i) {
    if (i < kWriters) {
      PlaceOrderArgs req;
      req.symbol = "BTC-USDT";
      req.quantity = 0.001 * (i + 1);
      // Writing starts once a reader is running, so the two overlap however threads are scheduled.
      while (reads.load() == 0) std::this_thread::yield();
      for (int k = 0; k < kOrdersPerWriter; ++k) {
        req.side = k % 2 ? OrderSide::Sell : OrderSide::Buy;
        ASSERT_TRUE(backend->place_order(req).has_value());
      }
      ++writers_done;
      return;
    }
    do {
      auto portfolio = backend->get_portfolio();
      ++reads;  // before any assertion, so that writers never wait for a reader that gave up
      ASSERT_TRUE(portfolio.has_value()) << portfolio.error().message();
      double usdt = 0, btc = 0, position = 0;
      for (const auto& c : portfolio->balance.currencies) (c.currency == "USDT" ? usdt : btc) += c.free;
      for (const auto& p : portfolio->positions) position += p.quantity;
      if (std::fabs(usdt + btc * kPrice - kValue) > 1e-6 || std::fabs(btc - position) > 1e-9) ++torn;
    } while (writers_done.load() < kWriters);
  });
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// The orders list is in issue order at every moment: MOCK-1, MOCK-2, ... with no gap, so an id
// that was handed out is never missing while a later one is present.
TEST(TradingConcurrency, OrderIdsAreListedInIssueOrder) {
  constexpr int kPerThread = 200;
  auto backend = std::make_shared<MockTradingBackend>();
  const auto in_issue_order = [](const std::vector<OrderAck>& orders) {
    for (size_t k = 0; k < orders.size(); ++k)
      if (orders[k].order_id != "MOCK-" + std::to_string(k + 1)) return false;
    return true;
  };
  std::atomic<int> writers_done{0}, out_of_order{0};
  race([&](int i) {
    if (i > 0) {
      PlaceOrderArgs req;
      req.symbol = "BTC-USDT";
      req.quantity = 0.001;
      for (int k = 0; k < kPerThread; ++k) ASSERT_TRUE(backend->place_order(req).has_value());
      ++writers_done;
      return;
    }
    while (writers_done.load() < kThreads - 1)
      if (!in_issue_order(backend->orders())) ++out_of_order;
  });
  EXPECT_EQ(out_of_order.load(), 0);
  const auto orders = backend->orders();
  EXPECT_EQ(orders.size(), static_cast<size_t>((kThreads - 1) * kPerThread));
  EXPECT_TRUE(in_issue_order(orders));
}

// Each recording reports the count its own increment produced: across threads the reported values
// of one label set are 1..N, each exactly once.
TEST(TradingConcurrency, EachRecordingReportsItsOwnCount) {
  constexpr int kPerThread = 300;
  TradingMetrics metrics;
  std::vector<double> reported;  // appended by the observer, which runs one call at a time
  metrics.set_observer([&](const MetricSample& s) { reported.push_back(s.value); });
  race([&](int i) {
    for (int k = 0; k < kPerThread; ++k)
      if (i % 2) metrics.record_cancel("Cancelled", "direct");
      else metrics.record_order("BTC-USDT", "Buy", "Filled", "direct", 1);
  });
  // Cancels and orders count separately, kThreads / 2 * kPerThread recordings each, so every
  // value 1..that is reported exactly twice.
  const int per_metric = kThreads / 2 * kPerThread;
  ASSERT_EQ(reported.size(), static_cast<size_t>(2 * per_metric));
  std::ranges::sort(reported);
  int misreported = 0;
  for (size_t k = 0; k < reported.size(); ++k)
    if (reported[k] != static_cast<double>(k / 2 + 1)) ++misreported;
  EXPECT_EQ(misreported, 0) << "of " << reported.size() << " reported counts";
}

// A log sink that records into the collector whose warning it is writing (a Python handler may do
// exactly that) must not find the collector still locked.
class RecordingSink final : public log::Sink {
 public:
  explicit RecordingSink(TradingMetrics& metrics) : metrics_(metrics) {}
  bool enabled(log::Level, std::string_view) const noexcept override { return true; }
  void write(const log::Record& r) noexcept override {
    if (r.message != "TradingMetrics callback panicked; ignoring") return;
    ++warnings;
    if (reentered.exchange(true)) return;  // once is enough: the observer would throw again
    metrics_.record_gate_block("direct");
  }
  std::atomic<int> warnings{0};
  std::atomic<bool> reentered{false};

 private:
  TradingMetrics& metrics_;
};

TEST(TradingConcurrency, LogSinkMayRecordIntoTheCollectorItLogsFor) {
  TradingMetrics metrics;
  metrics.set_observer([](const MetricSample&) { throw std::runtime_error("observer down"); });
  auto sink = std::make_shared<RecordingSink>(metrics);
  log::install_sink(sink);
  metrics.record_cancel("Cancelled", "direct");
  log::install_sink(nullptr);
  EXPECT_EQ(sink->warnings.load(), 2);  // the outer recording's warning, then the sink's own
  const auto gate = metrics.snapshot_filtered("trading_gate_blocks_total");
  ASSERT_EQ(gate.size(), 1u);
  EXPECT_EQ(gate[0].value, 1.0);
}

}  // namespace
}  // namespace vesk::trading
