/*
 * Each Describe specialization gives the JSON record layer one type's name for error messages and
 * its fields, each as a member pointer, a key and optional rules, and each EnumNames gives the
 * spellings of an enum. PlaceOrderArgs is the only record here with an after_read hook, so after
 * its fields are read the whole request goes through unusable_amount. The request records nest
 * PlaceOrderArgs and the snapshot records nest one another, so a nested value is read with its own
 * description.
 */
#pragma once
// The one description of each trading record: read from JSON text or values, written with keys
// in table order. Order requests are also checked for usable amounts on reading, so a
// nonsensical quantity or price never gets past decoding.
#include "core/json/record.hpp"
#include "trading/types.hpp"

namespace vesk::trading {

// Why a decoded request cannot be sent, or nothing when its amounts are usable.
std::optional<std::string> unusable_amount(const PlaceOrderArgs& req);

}  // namespace vesk::trading

namespace vesk::json {

template <>
struct EnumNames<trading::OrderSide> {
  // Direction is carried by side alone: unusable_amount refuses a negative quantity, so a sale is
  // always "Sell" with a positive amount.
  static constexpr std::array<std::string_view, 2> names = {"Buy", "Sell"};
};
template <>
struct EnumNames<trading::OrderKind> {
  static constexpr std::array<std::string_view, 2> names = {"Limit", "Market"};
};
template <>
struct EnumNames<trading::TimeInForce> {
  static constexpr std::array<std::string_view, 3> names = {"GTC", "IOC", "FOK"};
};

template <>
struct Describe<trading::PlaceOrderArgs> {
  using R = trading::PlaceOrderArgs;
  static constexpr std::string_view expecting = "struct PlaceOrderArgs";
  // Quantity and price carry a field rule and are checked again through after_read, where
  // unusable_amount also refuses infinities and NaN.
  static constexpr auto fields = std::tuple{
      required<&R::symbol>("symbol"),
      required<&R::side>("side"),
      required<&R::quantity>("quantity").greater_than_zero(),
      defaulted<&R::order_type>("order_type"),
      defaulted<&R::price>("price").greater_than_zero(),
      defaulted<&R::stop_loss>("stop_loss"),
      defaulted<&R::take_profit>("take_profit"),
      defaulted<&R::time_in_force>("time_in_force"),
      defaulted<&R::extras>("extras"),
  };
  // Returns unusable_amount's reason, or nullopt when the amounts are usable. Price is checked
  // only when one is present: quantity 2 with no price passes, while quantity 2 with price 0 is
  // refused with a message naming the price.
  static std::optional<std::string> after_read(R& r) { return trading::unusable_amount(r); }
};

template <>
struct Describe<trading::CancelOrderArgs> {
  using R = trading::CancelOrderArgs;
  static constexpr std::string_view expecting = "struct CancelOrderArgs";
  static constexpr auto fields = std::tuple{required<&R::order_id>("order_id")};
};

template <>
struct Describe<trading::ReplaceOrderArgs> {
  using R = trading::ReplaceOrderArgs;
  static constexpr std::string_view expecting = "struct ReplaceOrderArgs";
  // new_req is a PlaceOrderArgs, so it is read with the description above, after_read included;
  // ReplaceOrderTool relies on this and sends new_req without checking its amounts again.
  static constexpr auto fields = std::tuple{
      required<&R::order_id>("order_id"),
      required<&R::new_req>("new_req"),
  };
};

template <>
struct Describe<trading::QueryPortfolioArgs> {
  using R = trading::QueryPortfolioArgs;
  static constexpr std::string_view expecting = "struct QueryPortfolioArgs";
  static constexpr auto fields = std::tuple{defaulted<&R::symbol>("symbol")};
};

template <>
struct Describe<trading::OrderAck> {
  using R = trading::OrderAck;
  static constexpr std::string_view expecting = "struct OrderAck";
  static constexpr auto fields = std::tuple{
      required<&R::order_id>("order_id"),
      required<&R::symbol>("symbol"),
      required<&R::side>("side"),
      required<&R::quantity>("quantity"),
      required<&R::status>("status"),
      required<&R::timestamp_ms>("timestamp_ms"),
      omitted<&R::confirm_token>("confirm_token"),
  };
};

template <>
struct Describe<trading::CurrencyBalance> {
  using R = trading::CurrencyBalance;
  static constexpr std::string_view expecting = "struct CurrencyBalance";
  static constexpr auto fields = std::tuple{
      required<&R::currency>("currency"),
      required<&R::free>("free"),
      required<&R::locked>("locked"),
  };
};

template <>
struct Describe<trading::BalanceSnapshot> {
  using R = trading::BalanceSnapshot;
  static constexpr std::string_view expecting = "struct BalanceSnapshot";
  static constexpr auto fields = std::tuple{
      required<&R::currencies>("currencies"),
      required<&R::as_of_ms>("as_of_ms"),
  };
};

template <>
struct Describe<trading::PositionSnapshot> {
  using R = trading::PositionSnapshot;
  static constexpr std::string_view expecting = "struct PositionSnapshot";
  static constexpr auto fields = std::tuple{
      required<&R::symbol>("symbol"),
      required<&R::quantity>("quantity"),
      required<&R::entry_price>("entry_price"),
      required<&R::unrealized_pnl>("unrealized_pnl"),
      required<&R::as_of_ms>("as_of_ms"),
  };
};

template <>
struct Describe<trading::PortfolioSnapshot> {
  using R = trading::PortfolioSnapshot;
  static constexpr std::string_view expecting = "struct PortfolioSnapshot";
  // The balance and each position are read with the BalanceSnapshot and PositionSnapshot
  // descriptions above, so a missing key inside them fails the whole portfolio.
  static constexpr auto fields = std::tuple{
      required<&R::balance>("balance"),
      required<&R::positions>("positions"),
  };
};

}  // namespace vesk::json

namespace vesk::trading {

// The place-order arguments from their JSON text (whole text, positions in messages).
json::Read<PlaceOrderArgs> parse_place_order_args(std::string_view text);

}  // namespace vesk::trading
