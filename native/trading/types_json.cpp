#include "trading/types_json.hpp"

#include <cmath>

#include "core/number_format.hpp"

namespace vesk::trading {

// A negative "Buy" would sell and a zero or NaN amount means nothing sensible, so amounts that
// reach a backend must be finite and positive.
std::optional<std::string> unusable_amount(const PlaceOrderArgs& req) {
  const auto bad = [](double v) { return !std::isfinite(v) || v <= 0.0; };
  const auto describe = [](std::string_view field, double v) {
    return fmt::format("invalid value: {} `{}`, expected a finite number greater than 0", field,
                       diagnostic_number(v));
  };
  if (bad(req.quantity)) return describe("quantity", req.quantity);
  if (req.price && bad(*req.price)) return describe("price", *req.price);
  return std::nullopt;
}

json::Read<PlaceOrderArgs> parse_place_order_args(std::string_view text) {
  return json::from_text<PlaceOrderArgs>(text);
}

}  // namespace vesk::trading
