/*
 * Tests PlaceOrderTool across its three safety modes. Dry run only describes and logs the order,
 * two-phase parks a request under a token and sends it on a confirming call, and direct sends at
 * once. In every mode the tool parses the arguments, fetches current positions and runs the risk
 * limits before acting. Outcomes are recorded in TradingMetrics, labelled by mode. The Rig shares
 * one backend, metrics registry and DailyCounter with the tools it builds, while tools made
 * directly in a test bring their own counter. A gate and a breaker can be attached to a tool to
 * refuse or track orders.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "trading/mock_backend.hpp"
#include "trading/place_order_tool.hpp"
#include "trading/types_json.hpp"

namespace vesk::trading {
namespace {

using testing::answer_of;
using testing::failure_of;
using testing::number_of;
using testing::parse_json;
using testing::text_of;

// 0.01 BTC at the assumed 50000 is a notional of 500, which is under the 1000 notional limit used
// below.
constexpr const char* kBuySmall = R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.01})";

struct Rig {
  std::shared_ptr<MockTradingBackend> backend = std::make_shared<MockTradingBackend>();
  std::shared_ptr<TradingMetrics> metrics = std::make_shared<TradingMetrics>();
  // Shared with every tool from this rig, so the tests can read the attempts that tool counted.
  std::shared_ptr<DailyCounter> daily = std::make_shared<DailyCounter>();

  std::unique_ptr<PlaceOrderTool> tool(SafetyMode mode, RiskLimits limits = {}) {
    auto t = std::make_unique<PlaceOrderTool>(backend, mode, std::move(limits), daily);
    t->attach_metrics(metrics);
    return t;
  }
  double metric(std::string_view name, const LabelMap& labels) const {
    for (const auto& s : metrics->snapshot_filtered(name))
      if (s.labels == labels) return s.value;
    return 0.0;
  }
};

// Doubled braces are literal braces for fmt. The confirming call carries its own symbol and
// quantity, by default 0.001 of BTC-USDT, which the tool checks but does not send.
std::string confirming(const std::string& token, std::string_view symbol = "BTC-USDT", double quantity = 0.001) {
  return fmt::format(R"({{"symbol":"{}","side":"Buy","quantity":{},"extras":{{"confirm_token":"{}"}}}})", symbol,
                     quantity, token);
}

TEST(PlaceOrderTool, DryRunDescribesWithoutSendingAndLogsTheRequest) {
  testing::LogCapture logs;
  Rig rig;
  auto tool = rig.tool(SafetyMode::DryRun);
  auto answer = tool->execute(kBuySmall);
  ASSERT_TRUE(answer.has_value()) << failure_of(answer);
  const auto ack = parse_json(*answer);
  EXPECT_EQ(text_of(ack, "order_id"), "DRY-RUN");
  EXPECT_EQ(text_of(ack, "status"), "DryRun");
  EXPECT_EQ(ack.find("confirm_token"), nullptr);
  EXPECT_EQ(rig.backend->order_count(), 0u);
  // The dry run is still counted, with status DryRun and mode dry_run, even though nothing reaches
  // the backend.
  EXPECT_EQ(rig.metric("trading_orders_total", {{"mode", "dry_run"}, {"side", "Buy"}, {"status", "DryRun"}, {"symbol", "BTC-USDT"}}), 1.0);

  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "trading");
  EXPECT_EQ(records[0].message, "[DRY-RUN] place_order would be sent");
  ASSERT_EQ(records[0].fields.size(), 1u);
  EXPECT_EQ(records[0].fields[0].key, "args");
  // The logged field is the parsed request serialized again, not the raw argument text.
  const auto parsed = parse_place_order_args(kBuySmall);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(records[0].fields[0].value, json::to_json(*parsed));
}

TEST(PlaceOrderTool, EveryModeFetchesPositionsAndAppliesLimits) {
  RiskLimits whitelist;
  whitelist.allowed_symbols = std::vector<std::string>{"ETH-USDT"};
  for (SafetyMode mode : {SafetyMode::DryRun, SafetyMode::TwoPhase, SafetyMode::Direct}) {
    Rig rig;
    auto tool = rig.tool(mode, whitelist);
    // BTC-USDT is outside the ETH-USDT whitelist, so even a dry run refuses it.
    EXPECT_EQ(failure_of(tool->execute(kBuySmall)),
              R"(工具执行失败: 风控拒绝: symbol 'BTC-USDT' 不在白名单 ["ETH-USDT"] 中)");
    EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", std::string(mode_label(mode))}, {"rule", "allowed_symbols"}}), 1.0);
    // Positions are fetched before the limits run, so the same refused request now fails on the
    // fetch instead.
    rig.backend->set_failures({std::nullopt, std::nullopt, "book offline"});
    EXPECT_EQ(failure_of(tool->execute(kBuySmall)), "工具执行失败: position fetch failed: 后端调用失败: book offline");
    EXPECT_EQ(rig.backend->order_count(), 0u);
  }
}

TEST(PlaceOrderTool, TwoPhaseSendsTheParkedRequestOnce) {
  Rig rig;
  auto tool = rig.tool(SafetyMode::TwoPhase);
  const auto pending = answer_of(tool->execute(kBuySmall));
  ASSERT_TRUE(pending);
  EXPECT_EQ(text_of(*pending, "order_id"), "PENDING");
  EXPECT_EQ(text_of(*pending, "status"), "Pending");
  const auto parked_token = text_of(*pending, "confirm_token");
  ASSERT_TRUE(parked_token);
  const std::string token = *parked_token;
  // 36 characters with '4' at index 14 is the layout of a version-4 UUID string.
  ASSERT_EQ(token.size(), 36u);
  EXPECT_EQ(token[14], '4');
  EXPECT_EQ(rig.backend->order_count(), 0u);

  // The confirming call's own symbol and quantity are not what gets sent.
  auto sent = tool->execute(confirming(token, "ETH-USDT", 5.0));
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  const auto ack = parse_json(*sent);
  EXPECT_EQ(text_of(ack, "order_id"), "MOCK-1");
  EXPECT_EQ(text_of(ack, "symbol"), "BTC-USDT");
  EXPECT_EQ(number_of(ack, "quantity"), 0.01);
  // A sent token is consumed, so reusing it is reported as having no pending order, with the token
  // appended.
  EXPECT_EQ(failure_of(tool->execute(confirming(token))), "工具执行失败: 未找到待确认订单: " + token);
  EXPECT_EQ(rig.backend->order_count(), 1u);
}

TEST(PlaceOrderTool, TwoPhaseTokenMustBeAString) {
  Rig rig;
  auto tool = rig.tool(SafetyMode::TwoPhase);
  // None of these extras holds a string confirm_token, so each call parks a new request instead of
  // confirming one.
  for (const char* extras : {R"({"confirm_token":7})", "null", "3", R"({"other":"x"})"}) {
    const auto ack = answer_of(tool->execute(fmt::format(R"({{"symbol":"BTC-USDT","side":"Buy","quantity":0.01,"extras":{}}})", extras)));
    ASSERT_TRUE(ack) << extras;
    EXPECT_EQ(text_of(*ack, "order_id"), "PENDING") << extras;
  }
  EXPECT_EQ(rig.backend->order_count(), 0u);
}

// Another fill between parking and confirming must not let the parked order pass the limit;
// a refused confirmation keeps the order parked for a later attempt.
TEST(PlaceOrderTool, ConfirmationRechecksTheParkedRequestAgainstCurrentPositions) {
  Rig rig;
  RiskLimits limits;
  limits.max_position_abs = 0.16;
  auto two_phase = rig.tool(SafetyMode::TwoPhase, limits);
  // This separate direct tool has no limits, its own counter and no metrics, and it moves the
  // position between parking and confirming.
  PlaceOrderTool direct(rig.backend, SafetyMode::Direct, RiskLimits{}, std::make_shared<DailyCounter>());

  // At parking the position would be 0.1 + 0.05 = 0.15, which is within 0.16.
  const auto parked = answer_of(two_phase->execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.05})"));
  ASSERT_TRUE(parked);
  const auto parked_token = text_of(*parked, "confirm_token");
  ASSERT_TRUE(parked_token);
  const std::string token = *parked_token;
  ASSERT_TRUE(direct.execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.05})"));  // position now 0.15

  // At confirmation the parked 0.05 is checked against the current 0.15, giving 0.20 > 0.16, so
  // only the direct fill reached the backend.
  EXPECT_EQ(failure_of(two_phase->execute(confirming(token))), "工具执行失败: 风控拒绝: 下单后持仓 0.2000 超过限额 0.1600");
  EXPECT_EQ(rig.backend->order_count(), 1u);
  EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", "two_phase"}, {"rule", "max_position_abs"}}), 1.0);

  ASSERT_TRUE(direct.execute(R"({"symbol":"BTC-USDT","side":"Sell","quantity":0.05})"));  // back to 0.10
  // With the position back at 0.10, the same token passes at 0.15 ≤ 0.16, which shows the refusal
  // kept the request parked.
  auto sent = two_phase->execute(confirming(token));
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  EXPECT_EQ(number_of(parse_json(*sent), "quantity"), 0.05);
}

TEST(PlaceOrderTool, ConfirmationRefusedByTheDailyCeilingKeepsTheToken) {
  Rig rig;
  RiskLimits limits;
  limits.max_daily_orders = 0;
  auto tool = rig.tool(SafetyMode::TwoPhase, limits);
  const auto parked = answer_of(tool->execute(kBuySmall));
  ASSERT_TRUE(parked);
  const auto parked_token = text_of(*parked, "confirm_token");
  ASSERT_TRUE(parked_token);
  const std::string token = *parked_token;
  // Parking did not count, so the first confirmation is attempt 1 and each refused confirmation
  // adds one.
  EXPECT_EQ(failure_of(tool->execute(confirming(token))), "工具执行失败: 风控拒绝: 单日订单数 1 已超过限额 0");
  EXPECT_EQ(failure_of(tool->execute(confirming(token))), "工具执行失败: 风控拒绝: 单日订单数 2 已超过限额 0");
  EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", "two_phase"}, {"rule", "max_daily_orders"}}), 2.0);
  // An unknown token is an attempt to send too: the ceiling is reported first.
  EXPECT_EQ(failure_of(tool->execute(confirming("nope"))), "工具执行失败: 风控拒绝: 单日订单数 3 已超过限额 0");
  // Three refused confirmations leave three counted attempts.
  EXPECT_EQ(rig.daily->today_count(), 3u);
}

// The confirming call must pass the limits on its own fields as well as on the parked ones;
// refusals before the daily check leave both the count and the token alone.
TEST(PlaceOrderTool, ConfirmingCallIsItselfCheckedAndCounted) {
  Rig rig;
  RiskLimits limits;
  limits.allowed_symbols = std::vector<std::string>{"BTC-USDT"};
  limits.max_daily_orders = 5;
  auto tool = rig.tool(SafetyMode::TwoPhase, limits);
  const auto parked = answer_of(tool->execute(kBuySmall));
  ASSERT_TRUE(parked);
  const auto parked_token = text_of(*parked, "confirm_token");
  ASSERT_TRUE(parked_token);
  const std::string token = *parked_token;

  // The whitelist runs on the confirming call's own symbol before the daily count, so this refusal
  // leaves the count at 0 and the token parked.
  EXPECT_EQ(failure_of(tool->execute(confirming(token, "ETH-USDT"))),
            R"(工具执行失败: 风控拒绝: symbol 'ETH-USDT' 不在白名单 ["BTC-USDT"] 中)");
  EXPECT_EQ(rig.daily->today_count(), 0u);
  EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", "two_phase"}, {"rule", "allowed_symbols"}}), 1.0);

  // An unknown token with an allowed symbol passes the whitelist and is counted, and only then
  // fails the lookup.
  EXPECT_EQ(failure_of(tool->execute(confirming("nope"))), "工具执行失败: 未找到待确认订单: nope");
  EXPECT_EQ(rig.daily->today_count(), 1u);

  auto sent = tool->execute(confirming(token));
  ASSERT_TRUE(sent.has_value()) << failure_of(sent);
  EXPECT_EQ(text_of(parse_json(*sent), "order_id"), "MOCK-1");
  // The successful confirmation is the second counted attempt, after the unknown token.
  EXPECT_EQ(rig.daily->today_count(), 2u);
  EXPECT_EQ(rig.backend->order_count(), 1u);
}

TEST(PlaceOrderTool, DirectDailyCeiling) {
  Rig rig;
  RiskLimits limits;
  limits.max_daily_orders = 1;
  auto tool = rig.tool(SafetyMode::Direct, limits);
  // The first order passes the ceiling of 1, and the second is attempt 2, refused before the
  // backend.
  ASSERT_TRUE(tool->execute(kBuySmall));
  EXPECT_EQ(failure_of(tool->execute(kBuySmall)), "工具执行失败: 风控拒绝: 单日订单数 2 已超过限额 1");
  EXPECT_EQ(rig.backend->order_count(), 1u);
  EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", "direct"}, {"rule", "max_daily_orders"}}), 1.0);
  // The gauge reads 1.0 here, after one sent order and one refused attempt.
  EXPECT_EQ(rig.metric("trading_daily_orders_count", {}), 1.0);
  // Each tool counts its own day.
  PlaceOrderTool fresh(rig.backend, SafetyMode::Direct, limits, std::make_shared<DailyCounter>());
  EXPECT_TRUE(fresh.execute(kBuySmall));
}

TEST(PlaceOrderTool, MarketOrderWithoutPriceIsHeldToTheNotionalLimit) {
  Rig rig;
  RiskLimits limits;
  limits.max_order_notional = 1000.0;
  auto tool = rig.tool(SafetyMode::Direct, limits);
  // With no price the notional uses the mock's 50000, so 0.1 × 50000 = 5000 exceeds 1000.
  EXPECT_EQ(failure_of(tool->execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.1,"order_type":"Market"})")),
            "工具执行失败: 风控拒绝: 单笔金额 5000.00 超过限额 1000.00");
  EXPECT_EQ(rig.metric("trading_risk_blocks_total", {{"mode", "direct"}, {"rule", "max_order_notional"}}), 1.0);
  // 0.02 × 50000 = 1000, which the limit of 1000 admits, so this order is sent.
  EXPECT_TRUE(tool->execute(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.02,"order_type":"Market"})"));
  EXPECT_EQ(rig.backend->order_count(), 1u);
}

TEST(PlaceOrderTool, UnusableAmountsAreArgumentErrorsThatTouchNothing) {
  // Values must be finite and above 0, so zero is refused as well. These messages carry a JSON
  // stage prefix that the cancel and replace argument errors lack.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"symbol":"BTC-USDT","side":"Buy","quantity":-1})",
       "参数解析失败: JSON 解析失败: invalid value: quantity `-1.0`, expected a finite number greater than 0 at line 1 column 48"},
      {R"({"symbol":"BTC-USDT","side":"Sell","quantity":0.0})",
       "参数解析失败: JSON 解析失败: invalid value: quantity `0.0`, expected a finite number greater than 0 at line 1 column 50"},
      {R"({"symbol":"BTC-USDT","side":"Buy","quantity":1,"price":-5})",
       "参数解析失败: JSON 解析失败: invalid value: price `-5.0`, expected a finite number greater than 0 at line 1 column 58"},
      {R"({"symbol":"BTC-USDT","quantity":0.01})", "参数解析失败: JSON 解析失败: missing field `side` at line 1 column 37"},
  };
  for (SafetyMode mode : {SafetyMode::DryRun, SafetyMode::TwoPhase, SafetyMode::Direct}) {
    Rig rig;
    RiskLimits limits;
    limits.max_daily_orders = 5;
    auto tool = rig.tool(mode, limits);
    // Parsing fails before the backend or the daily count is touched, in every mode.
    for (const auto& [args, message] : cases) {
      auto result = tool->execute(args);
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(std::holds_alternative<ToolError::InvalidArgs>(result.error().kind));
      EXPECT_EQ(result.error().message(), message);
    }
    EXPECT_EQ(rig.backend->order_count(), 0u);
    EXPECT_EQ(rig.daily->today_count(), 0u);
    EXPECT_EQ(rig.metrics->snapshot().size(), 1u);  // only the gauge: nothing recorded
  }
}

TEST(PlaceOrderTool, BackendFailureIsCountedAsError) {
  Rig rig;
  auto tool = rig.tool(SafetyMode::Direct);
  rig.backend->set_failures({"exchange down", std::nullopt, std::nullopt});
  // The backend's failure is reported under the tool prefix and counted with status Error.
  EXPECT_EQ(failure_of(tool->execute(kBuySmall)), "工具执行失败: 后端调用失败: exchange down");
  EXPECT_EQ(rig.metric("trading_orders_total", {{"mode", "direct"}, {"side", "Buy"}, {"status", "Error"}, {"symbol", "BTC-USDT"}}), 1.0);
}

// Reports a block reason on every call, so any order through this gate is refused.
class ClosedGate final : public RiskGate {
 public:
  std::optional<std::string> is_blocked() const override { return "maintenance"; }
};

TEST(PlaceOrderTool, BlockedGateStopsSending) {
  Rig rig;
  auto tool = rig.tool(SafetyMode::Direct);
  tool->replace_gate(std::make_shared<ClosedGate>());
  // The refusal carries the gate's reason, is counted per mode and sends nothing.
  EXPECT_EQ(failure_of(tool->execute(kBuySmall)), "工具执行失败: gate blocked: maintenance");
  EXPECT_EQ(rig.metric("trading_gate_blocks_total", {{"mode", "direct"}}), 1.0);
  EXPECT_EQ(rig.backend->order_count(), 0u);
}

TEST(PlaceOrderTool, BreakerKeepsTheFirstTripTime) {
  Rig rig;
  RiskLimits limits;
  limits.allowed_symbols = std::vector<std::string>{"BTC-USDT"};
  auto tool = rig.tool(SafetyMode::Direct, limits);
  auto breaker = std::make_shared<OrderBreaker>();
  // Two consecutive risk refusals trip the breaker, and the first refusal leaves tripped_at_ms at
  // 0.
  breaker->threshold = 2;
  tool->attach_breaker(breaker);
  const char* refused = R"({"symbol":"ETH-USDT","side":"Buy","quantity":1})";
  EXPECT_FALSE(tool->execute(refused));
  EXPECT_EQ(breaker->tripped_at_ms.load(), 0);
  EXPECT_FALSE(tool->execute(refused));
  const int64_t first_trip = breaker->tripped_at_ms.load();
  EXPECT_GT(first_trip, 0);
  breaker->tripped_at_ms.store(first_trip - 1000);  // tell a later trip apart from the first
  EXPECT_FALSE(tool->execute(refused));
  // A later refusal while tripped keeps the earlier time instead of overwriting it.
  EXPECT_EQ(breaker->tripped_at_ms.load(), first_trip - 1000);
  // The allowed order still goes through here, and the success resets the run of rejections to 0.
  EXPECT_TRUE(tool->execute(kBuySmall));
  EXPECT_EQ(breaker->consecutive_rejections.load(), 0u);
}

}  // namespace
}  // namespace vesk::trading
