/*
 * Holds the Chat Completions wire format. request_body writes the request with json::Writer.
 * decode_response reads a response through private Wire structs described to the JSON reader, then
 * copies the first choice into an LLMResponse. parse_retry_after and status_error turn a failed
 * HTTP response into an LLMError whose text carries the status, its reason phrase and a redacted,
 * shortened body.
 */
#include "llm/wire.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/json/writer.hpp"
#include "llm/text.hpp"

namespace vesk::llm {
namespace {

// The response body as the server writes it; keys not listed are ignored everywhere.
struct WireFunction {
  std::string name;
  json::Value arguments;  // a JSON text; some servers send the object itself
};

// The arguments as text: a text as the server sent it, an object (or any other value) written out.
std::string arguments_text(const json::Value& arguments) {
  // A string is the model's text as sent; an object such as {"a":1} becomes the text the JSON
  // writer produces for it.
  if (const std::string* text = arguments.if_string()) return *text;
  return json::to_text(arguments);
}
struct WireToolCall {
  std::string id;
  std::optional<std::string> type;  // read, not used
  WireFunction function;
};
struct WireMessage {
  std::optional<std::string> content;
  std::optional<std::vector<WireToolCall>> tool_calls;
};
struct WireChoice {
  WireMessage message;
  std::optional<std::string> finish_reason;
};
struct WireResponse {
  std::vector<WireChoice> choices;
  std::optional<Usage> usage;
};

}  // namespace
}  // namespace vesk::llm

namespace vesk::json {

template <>
struct Describe<llm::WireFunction> {
  using R = llm::WireFunction;
  static constexpr std::string_view expecting = "struct Function";
  static constexpr auto fields = std::tuple{required<&R::name>("name"), required<&R::arguments>("arguments")};
};
template <>
struct Describe<llm::WireToolCall> {
  using R = llm::WireToolCall;
  static constexpr std::string_view expecting = "struct ToolCall";
  // The id and the function are required, so a tool call lacking either fails the decode of the
  // whole response.
  static constexpr auto fields =
      std::tuple{required<&R::id>("id"), defaulted<&R::type>("type"), required<&R::function>("function")};
};
template <>
struct Describe<llm::WireMessage> {
  using R = llm::WireMessage;
  static constexpr std::string_view expecting = "struct Message";
  // Both parts may be missing; a message with neither gives a response with no content and no tool
  // calls.
  static constexpr auto fields = std::tuple{defaulted<&R::content>("content"), defaulted<&R::tool_calls>("tool_calls")};
};
template <>
struct Describe<llm::WireChoice> {
  using R = llm::WireChoice;
  static constexpr std::string_view expecting = "struct Choice";
  static constexpr auto fields =
      std::tuple{required<&R::message>("message"), defaulted<&R::finish_reason>("finish_reason")};
};
template <>
struct Describe<llm::WireResponse> {
  using R = llm::WireResponse;
  static constexpr std::string_view expecting = "struct ChatResponse";
  // Only choices is required, and an empty list still decodes.
  static constexpr auto fields = std::tuple{required<&R::choices>("choices"), defaulted<&R::usage>("usage")};
};

}  // namespace vesk::json

namespace vesk::llm {

std::string chat_url(std::string_view base_url) { return std::string(base_url) + "/chat/completions"; }

// The text of messages, tool calls and tools is written as given; nothing is checked or dropped
// here.
std::string request_body(const RequestSettings& settings, std::span<const Message> messages,
                         std::span<const ToolSpec> tools) {
  json::Writer w;
  // A size guess only: 48 bytes per message for its keys and role, and 128 plus the model name for
  // the rest; tool text and arguments are not counted.
  std::size_t expected_size = 128 + settings.model.size();
  for (const Message& m : messages) expected_size += m.content.size() + 48;
  w.reserve(expected_size);
  // Keys in every object are written in alphabetical order, so the same inputs give the same
  // bytes.
  w.begin_object();
  w.key("max_tokens").integer(static_cast<uint64_t>(settings.max_tokens));
  w.key("messages").begin_array();
  for (const Message& m : messages) {
    w.begin_object();
    // content is always written, even when empty, including on assistant messages that carry tool
    // calls.
    w.key("content").string(m.content);
    w.key("role").string(wire_name(m.role));
    if (m.tool_call_id) w.key("tool_call_id").string(*m.tool_call_id);
    if (m.tool_calls) {
      w.key("tool_calls").begin_array();
      for (const ToolCall& call : *m.tool_calls) {
        w.begin_object();
        w.key("function").begin_object();
        w.key("arguments").string(call.arguments);
        w.key("name").string(call.function_name);
        w.end_object();
        w.key("id").string(call.id);
        w.key("type").string("function");
        w.end_object();
      }
      w.end_array();
    }
    w.end_object();
  }
  w.end_array();
  w.key("model").string(settings.model);
  // Widened exactly: 0.7f is written 0.699999988079071. The writer turns non-finite into null.
  w.key("temperature").number(static_cast<double>(settings.temperature));
  // tools is written even when there are none, as an empty list.
  w.key("tools").begin_array();
  for (const ToolSpec& tool : tools) {
    w.begin_object();
    w.key("function").begin_object();
    w.key("description").string(tool.description);
    w.key("name").string(tool.name);
    // parameters goes out as a JSON value, not as a string holding JSON.
    w.key("parameters").value(tool.parameters);
    w.end_object();
    w.key("type").string("function");
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::optional<uint64_t> parse_retry_after(std::string_view value) {
  // Only tab and visible ASCII are allowed, so a value with control or non-ASCII bytes gives no
  // hint at all.
  for (const char c : value)
    if (!(c == '\t' || (c >= ' ' && c <= '~'))) return std::nullopt;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // One leading plus sign is accepted; a minus sign fails the digit check below.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t seconds = 0;
  for (const char c : value) {
    // Only whole seconds are read: "1.5" and an HTTP date give no value, while "  120 " gives 120.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // A value beyond the 64-bit range gives no hint instead of wrapping to a small one.
    if (seconds > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An unlisted status gives an empty phrase, and status_error then shows the number alone, e.g.
    // "599".
    default: return "";
  }
}

LLMError status_error(unsigned status, std::optional<uint64_t> retry_after, std::string_view body,
                      std::string_view secret) {
  // A 429 carries only the retry hint; its body is not read.
  if (status == 429) return LLMError::rate_limited(retry_after);
  const std::string_view phrase = reason_phrase(status);
  const std::string code = phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
  // Redacted before the cut, so that a key straddling the cut cannot leave a readable part.
  const std::string text = redact(lossy_utf8(body), secret);
  // A redirect is not followed and a client error is the request's own fault: a second try of
  // the same request gets the same answer. 408 and 409 are the exceptions that may change.
  const bool permanent = status >= 300 && status < 500 && status != 408 && status != 409;
  // Example: a 404 with body "no model" gives "status 404 Not Found: no model" and is permanent; a
  // 503 or a 408 is not.
  return LLMError::backend(static_cast<uint32_t>(status),
                           fmt::format("status {}: {}", code, utf8_prefix(text, kMaxErrorBodyBytes)), permanent);
}

std::expected<LLMResponse, LLMError> decode_response(std::string_view body) {
  auto decoded = json::from_text<WireResponse>(body);
  if (!decoded) return std::unexpected(LLMError::parse(fmt::format("decode: {}", decoded.error().message())));
  LLMResponse out;
  // Only the first choice is used; with no choices the response keeps its defaults: no content, no
  // tool calls, Stop.
  if (!decoded->choices.empty()) {
    WireChoice& choice = decoded->choices.front();
    out.content = std::move(choice.message.content);
    if (choice.message.tool_calls) {
      std::vector<ToolCall> calls;
      calls.reserve(choice.message.tool_calls->size());
      for (WireToolCall& c : *choice.message.tool_calls)
        calls.push_back({std::move(c.id), std::move(c.function.name), arguments_text(c.function.arguments)});
      out.tool_calls = std::move(calls);
    }
    // Any other reason, "stop" among them, or none at all leaves the default Stop.
    if (const auto& reason = choice.finish_reason) {
      if (*reason == "length") out.finish_reason = FinishReason::Length;
      else if (*reason == "tool_calls") out.finish_reason = FinishReason::ToolCalls;
      else if (*reason == "content_filter") out.finish_reason = FinishReason::ContentFilter;
    }
  }
  if (decoded->usage) {
    out.usage = *decoded->usage;
    // A total of 0, which is also what an omitted total decodes to, is rebuilt from the parts: 10
    // prompt and 5 completion tokens give 15.
    if (out.usage.total_tokens == 0) {
      const uint64_t p = out.usage.prompt_tokens, c = out.usage.completion_tokens;
      // Saturated: two large counts must not wrap to a small total.
      out.usage.total_tokens = p > std::numeric_limits<uint64_t>::max() - c ? std::numeric_limits<uint64_t>::max() : p + c;
    }
  }
  return out;
}

}  // namespace vesk::llm
