/*
 * Places orders for a tool call according to the safety mode. execute parses the arguments, then
 * runs decide under the backend's order-section lock. decide always checks the risk limits against
 * freshly fetched positions. In Direct mode it then checks the daily counter and the gate and
 * sends the order. In TwoPhase mode a call without a confirm token is parked under a new token,
 * and a call with one sends the stored request; DryRun only reports. Metric and breaker updates
 * are collected in a Deferred and applied by settle once the lock is released, and each result is
 * written as OrderAck JSON.
 */
#include "trading/place_order_tool.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "trading/confirm_token.hpp"
#include "trading/types_json.hpp"

namespace vesk::trading {
namespace {

std::optional<std::string> confirm_token_of(const json::Value& extras) {
  const json::Value* token = extras.find("confirm_token");
  // A missing or non-string confirm_token counts as no token, so the call is parked instead of
  // confirmed.
  if (!token || !token->is_string()) return std::nullopt;
  return *token->if_string();
}

ToolError failed(std::string message) { return ToolError::execution_failed(std::move(message)); }

}  // namespace

PlaceOrderTool::PlaceOrderTool(std::shared_ptr<TradingBackend> backend, SafetyMode mode, RiskLimits limits,
                               std::shared_ptr<DailyCounter> daily)
    : limits_(std::move(limits)),
      backend_(std::move(backend)),
      daily_(std::move(daily)),
      gate_(std::make_shared<AlwaysOpenGate>()),
      mode_(mode) {}

int64_t PlaceOrderTool::now_ms() { return static_cast<int64_t>(wall_clock_ms()); }

ToolResult PlaceOrderTool::execute(std::string_view args) {
  // Taken before parsing, so the recorded latency covers the whole call.
  const Start start = MonotonicClock::now();
  auto req = parse_place_order_args(args);
  if (!req) return std::unexpected(ToolError::invalid_args(fmt::format("JSON 解析失败: {}", req.error().message())));
  Deferred after;
  // The section lock lives only inside this lambda, so it is released before settle runs.
  Decision decided = [&] {
    auto section = backend_->lock_order_section();
    return decide(*req, after);
  }();
  // Metrics and logging only now: an observer or log handler may call back into a tool.
  settle(after);
  // A Decision has three outcomes: an error, a Sent order to answer, or nothing sent, which means
  // either a dry run or a request to park.
  if (!decided) return std::unexpected(std::move(decided.error()));
  if (*decided) return answer(**decided, start);
  if (mode_ == SafetyMode::DryRun) return dry_run(*req, start);
  return park(*req);
}

// Every call, a confirming one included, is checked on its own fields first.
PlaceOrderTool::Decision PlaceOrderTool::decide(const PlaceOrderArgs& req, Deferred& after) {
  // Risk checks run in every mode, so a dry run or a parked order must also pass the limits.
  if (auto ok = check_risk(req, after); !ok) return std::unexpected(std::move(ok.error()));
  switch (mode_) {
    case SafetyMode::DryRun: return std::nullopt;
    case SafetyMode::TwoPhase:
      if (auto token = confirm_token_of(req.extras)) return confirm(*token, after);
      return std::nullopt;
    case SafetyMode::Direct: break;
  }
  if (auto ok = check_daily_and_gate(after); !ok) return std::unexpected(std::move(ok.error()));
  // The backend's own failure is kept inside Sent rather than returned, so answer can still record
  // an Error order metric.
  return Sent{req, backend_->place_order(req)};
}

// Against positions fetched now, so the check sees every fill made before this moment.
std::expected<void, ToolError> PlaceOrderTool::check_risk(const PlaceOrderArgs& req, Deferred& after) {
  auto positions = backend_->get_positions();
  // A fetch failure leaves after.refusal unset, so it is counted neither as a risk block nor as a
  // breaker rejection.
  if (!positions) return std::unexpected(failed(fmt::format("position fetch failed: {}", positions.error().message())));
  auto checked = limits_.check(req, *positions, backend_->expected_fill_price(req));
  if (checked) return {};
  // Kept for settle, which turns it into a risk-block metric and a breaker rejection.
  after.refusal = checked.error().message();
  return std::unexpected(failed(*after.refusal));
}

std::expected<void, ToolError> PlaceOrderTool::check_daily_and_gate(Deferred& after) {
  if (limits_.max_daily_orders) {
    // Checked before the gate, so an attempt the gate blocks has already passed through the daily
    // counter.
    auto counted = daily_->increment_and_check(*limits_.max_daily_orders);
    if (!counted) {
      const ToolError error = failed(counted.error().message());
      // Wrapped as RiskRejected, so the risk-block metric that settle records receives it in the
      // same form as a limit refusal.
      after.refusal = TradingError{TradingError::RiskRejected{error.message()}}.message();
      return std::unexpected(error);
    }
  }
  // Read only when metrics are attached, and emitted later by settle outside the lock.
  if (metrics_) after.daily_count = static_cast<double>(daily_->today_count());
  if (auto reason = gate_->is_blocked()) {
    after.gate_blocked = true;
    return std::unexpected(failed(fmt::format("gate blocked: {}", *reason)));
  }
  return {};
}

// What is sent is the parked request, so the limits are also checked on it, against the
// positions of now, before anything is counted; a refusal leaves the order parked. An unknown
// token is only reported after the daily check and the gate, so it costs a daily slot like any
// other attempt to send. Only a successful removal below commits the token.
PlaceOrderTool::Decision PlaceOrderTool::confirm(const std::string& token, Deferred& after) {
  const std::optional<PlaceOrderArgs> stored = find_pending(token);
  // An unknown token skips the risk check but still goes through the daily check and the gate
  // below.
  if (stored)
    if (auto ok = check_risk(*stored, after); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_daily_and_gate(after); !ok) return std::unexpected(std::move(ok.error()));
  // Unknown, or a concurrent confirmation took it first.
  if (!stored || !take_pending(token))
    return std::unexpected(failed(TradingError{TradingError::PendingNotFound{token}}.message()));
  // Sent under the same section lock as the risk check above, so no other order of this backend's
  // tools can land between the check and the send.
  return Sent{*stored, backend_->place_order(*stored)};
}

void PlaceOrderTool::settle(const Deferred& after) {
  // A refusal feeds both the risk-block metric and the breaker; a gate block or a failed position
  // fetch touches neither.
  if (after.refusal) {
    record_risk_block_metric(*after.refusal);
    record_breaker_rejection();
  }
  if (metrics_ && after.daily_count) metrics_->set_daily_orders_count(*after.daily_count);
  if (metrics_ && after.gate_blocked) metrics_->record_gate_block(mode_label(mode_));
}

ToolResult PlaceOrderTool::dry_run(const PlaceOrderArgs& req, Start start) {
  if (log::enabled(log::Level::Info, "trading")) {
    const log::Field fields[] = {{"args", json::to_json(req)}};
    log::write(log::Level::Info, "trading", "[DRY-RUN] place_order would be sent", fields);
  }
  // A dry-run ack carries no confirm token and changes no backend state.
  const OrderAck ack{"DRY-RUN", req.symbol, req.side, req.quantity, "DryRun", now_ms(), std::nullopt};
  record_order_metric(ack.symbol, ack.side, ack.status, start);
  reset_breaker();
  return json::to_json(ack);
}

ToolResult PlaceOrderTool::park(const PlaceOrderArgs& req) {
  std::string token = new_confirm_token();
  {
    std::lock_guard lock(pending_mutex_);
    // Parked outside the order-section lock; the limits are checked again on confirmation, against
    // the positions at that moment.
    pending_.insert_or_assign(token, PendingOrder{req, token});
  }
  const OrderAck ack{"PENDING", req.symbol, req.side, req.quantity, "Pending", now_ms(), std::move(token)};
  reset_breaker();
  return json::to_json(ack);
}

ToolResult PlaceOrderTool::answer(const Sent& sent, Start start) {
  // A backend failure is recorded as an Error order but neither resets the breaker nor records a
  // rejection.
  if (!sent.ack) {
    record_order_metric(sent.req.symbol, sent.req.side, "Error", start);
    return std::unexpected(failed(sent.ack.error().message()));
  }
  std::string text = json::to_json(*sent.ack);
  record_order_metric(sent.ack->symbol, sent.ack->side, sent.ack->status, start);
  reset_breaker();
  return text;
}

std::optional<PlaceOrderArgs> PlaceOrderTool::find_pending(const std::string& token) const {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return std::nullopt;
  // Returns a copy, so the request can still be used after pending_mutex_ is released.
  return it->second.args;
}

bool PlaceOrderTool::take_pending(const std::string& token) {
  std::lock_guard lock(pending_mutex_);
  // Only the caller whose erase removes the entry goes on to send it; a second confirmation with
  // the same token finds nothing.
  return pending_.erase(token) == 1;
}

void PlaceOrderTool::record_risk_block_metric(std::string_view displayed_error) {
  if (metrics_) metrics_->record_risk_block(classify_rejection(displayed_error), mode_label(mode_));
}

void PlaceOrderTool::record_order_metric(std::string_view symbol, OrderSide side, std::string_view status,
                                         Start start) {
  if (!metrics_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(MonotonicClock::now() - start).count();
  // A non-positive elapsed time is reported as 0 before the conversion to unsigned.
  metrics_->record_order(symbol, side_label(side), status, mode_label(mode_),
                         elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0);
}

void PlaceOrderTool::record_breaker_rejection() {
  // Rejections are stamped with wall-clock milliseconds.
  if (breaker_) breaker_->record_rejection(now_ms());
}

void PlaceOrderTool::reset_breaker() {
  // A successful answer, a dry run or a parked order each reset the breaker.
  if (breaker_) breaker_->reset();
}

}  // namespace vesk::trading
