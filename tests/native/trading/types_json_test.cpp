/*
 * Exercises JSON reading and writing of the trading records: requests such as PlaceOrderArgs and
 * ReplaceOrderArgs, and answers such as OrderAck and PortfolioSnapshot. Records are read both from
 * text, where errors carry a position, and from an already parsed json::Value, where they do not.
 * Expected output is compared as exact text, which fixes key order, the `2.0` form of whole
 * floats, and null for absent or non-finite values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "reference_table.hpp"
#include "test_support.hpp"
#include "trading/types_json.hpp"

namespace vesk::trading {
namespace {

using testing::parse_json;

// Each request type's reader is checked against the rows the reference table holds under that
// type's name.
TEST(TradingReader, MatchesReferenceTable) {
  vesk::testing::expect_reference_rows<PlaceOrderArgs>("PlaceOrderArgs", 11);
  vesk::testing::expect_reference_rows<CancelOrderArgs>("CancelOrderArgs", 3);
  vesk::testing::expect_reference_rows<ReplaceOrderArgs>("ReplaceOrderArgs", 2);
  vesk::testing::expect_reference_rows<QueryPortfolioArgs>("QueryPortfolioArgs", 1);
}

// Decoder and encoder come from one table, so whatever is written reads back to the same text.
TEST(TradingRecords, EveryWrittenRecordReadsBackFromTextAndValue) {
  // The values cover a negative position quantity, a negative timestamp and a set token. They also
  // include a replace whose nested request omits stop_loss but carries an object in extras, so
  // optional and nested fields take part in the round trip.
  const PortfolioSnapshot portfolio{{{{"USDT", 10000.0, 0.0}, {"BTC", 0.5, 0.25}}, 5}, {{"BTC-USDT", -0.2, 50000.0, 0.5, 6}}};
  const OrderAck ack{"MOCK-1", "BTC-USDT", OrderSide::Sell, 2.0, "Pending", -3, "token"};
  const ReplaceOrderArgs replace{"MOCK-2", {"ETH-USDT", OrderSide::Sell, 1.5, OrderKind::Market, 10.0, std::nullopt,
                                            20.0, TimeInForce::IOC, json::Value(json::Object{{"k", json::Value(true)}})}};
  // Every record makes two passes: text to record and back, and parsed value to record and back.
  // Both must reproduce the first text exactly.
  const auto round_trip = [](const auto& record) {
    using T = std::remove_cvref_t<decltype(record)>;
    const std::string text = json::to_json(record);
    auto from_text = json::from_text<T>(text);
    // A failed ASSERT returns only from this lambda, so the remaining records below are still
    // checked.
    ASSERT_TRUE(from_text.has_value()) << text << ": " << from_text.error().message();
    EXPECT_EQ(json::to_json(*from_text), text);
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value());
    auto from_value = json::from_value<T>(*value);
    ASSERT_TRUE(from_value.has_value()) << text << ": " << from_value.error().message();
    EXPECT_EQ(json::to_json(*from_value), text);
  };
  round_trip(portfolio);
  round_trip(ack);
  round_trip(replace);
  round_trip(QueryPortfolioArgs{"BTC-USDT"});
}

// A value is read directly, so a non-finite float that a text could not carry is kept.
TEST(TradingRecords, ValuesKeepNonFiniteFloats) {
  // as_of_ms is given as an integer value, and reading still accepts it.
  json::Object position{{"symbol", json::Value("X")},     {"quantity", json::Value(INFINITY)},
                        {"entry_price", json::Value(1.0)}, {"unrealized_pnl", json::Value(std::nan(""))},
                        {"as_of_ms", json::Value(0)}};
  auto read = json::from_value<PositionSnapshot>(json::Value(position));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->quantity, INFINITY);
  EXPECT_TRUE(std::isnan(read->unrealized_pnl));
}

// Only symbol, side and quantity are given. The order kind defaults to Limit and time in force to
// GTC, while price, stop_loss, take_profit and extras stay absent.
TEST(TradingReader, MinimalRequestFillsDefaultsAndWritesAllNineKeys) {
  auto req = parse_place_order_args(R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.01})");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->order_type, OrderKind::Limit);
  EXPECT_EQ(req->time_in_force, TimeInForce::GTC);
  EXPECT_FALSE(req->price || req->stop_loss || req->take_profit);
  EXPECT_TRUE(req->extras.is_null());
  // Unlike OrderAck's token, absent request fields are written as explicit nulls, so all nine keys
  // appear in a fixed order.
  EXPECT_EQ(json::to_json(*req),
            R"({"symbol":"BTC-USDT","side":"Buy","quantity":0.01,"order_type":"Limit","price":null,)"
            R"("stop_loss":null,"take_profit":null,"time_in_force":"GTC","extras":null})");
}

TEST(TradingReader, FullRequestRoundTrips) {
  const std::string text =
      R"({"symbol":"ETH-USDT","side":"Sell","quantity":2.0,"order_type":"Market","price":2000.5,)"
      R"("stop_loss":1900.0,"take_profit":2100.0,"time_in_force":"FOK","extras":{"confirm_token":"t","n":[1,true]}})";
  auto req = parse_place_order_args(text);
  ASSERT_TRUE(req.has_value()) << req.error().message();
  // Byte-for-byte equality pins the key order, the `2.0` float form and the nested extras content.
  EXPECT_EQ(json::to_json(*req), text);
}

// Zero or negative amounts are refused even though they are valid JSON. The message repeats the
// value in float form, so 0 is shown as `0.0` and -100 as `-100.0`.
TEST(TradingReader, RefusesUnusableAmountsNamingFieldAndValue) {
  struct Case {
    std::string fields;
    std::string description;
  };
  const Case cases[] = {
      {R"("quantity":0)", "invalid value: quantity `0.0`, expected a finite number greater than 0"},
      {R"("quantity":-0.5)", "invalid value: quantity `-0.5`, expected a finite number greater than 0"},
      {R"("quantity":1,"price":0.0)", "invalid value: price `0.0`, expected a finite number greater than 0"},
      {R"("quantity":1,"price":-100)", "invalid value: price `-100.0`, expected a finite number greater than 0"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"symbol":"BTC-USDT","side":"Buy",)" + c.fields + "}";
    auto from_text = parse_place_order_args(text);
    ASSERT_FALSE(from_text.has_value()) << text;
    EXPECT_EQ(from_text.error().description, c.description);
    // Text reads carry a position, so message() would add it. That is why the text case compares
    // description alone.
    EXPECT_TRUE(from_text.error().position.has_value());
    // The nested request of a replace is held to the same rule, and values carry no position.
    auto nested = json::from_value<ReplaceOrderArgs>(parse_json(R"({"order_id":"MOCK-1","new_req":)" + text + "}"));
    ASSERT_FALSE(nested.has_value());
    // A value read has no position, so its full message equals the bare description.
    EXPECT_EQ(nested.error().message(), c.description);
  }
}

// A NaN quantity is written as null, and the absent token leaves out its key entirely. The integer
// timestamp is written without a fractional part.
TEST(TradingWriter, AckOmitsAbsentTokenAndWritesNonFiniteAsNull) {
  OrderAck ack{"MOCK-1", "BTC-USDT", OrderSide::Sell, std::nan(""), "Filled", 1700000000000, std::nullopt};
  EXPECT_EQ(json::to_json(ack),
            R"({"order_id":"MOCK-1","symbol":"BTC-USDT","side":"Sell","quantity":null,"status":"Filled",)"
            R"("timestamp_ms":1700000000000})");
  // Once set, the token is appended as the last key.
  ack.quantity = 2.0;
  ack.confirm_token = "abc";
  EXPECT_EQ(json::to_json(ack),
            R"({"order_id":"MOCK-1","symbol":"BTC-USDT","side":"Sell","quantity":2.0,"status":"Filled",)"
            R"("timestamp_ms":1700000000000,"confirm_token":"abc"})");
}

// The balance is an object holding the currencies array and its own as_of_ms, followed by the
// positions array.
TEST(TradingWriter, PortfolioLayout) {
  const PortfolioSnapshot p{{{{"USDT", 10000.0, 0.0}}, 5}, {{"BTC-USDT", -0.2, 50000.0, 0.5, 6}}};
  EXPECT_EQ(json::to_json(p),
            R"({"balance":{"currencies":[{"currency":"USDT","free":10000.0,"locked":0.0}],"as_of_ms":5},)"
            R"("positions":[{"symbol":"BTC-USDT","quantity":-0.2,"entry_price":50000.0,"unrealized_pnl":0.5,)"
            R"("as_of_ms":6}]})");
}

}  // namespace
}  // namespace vesk::trading
