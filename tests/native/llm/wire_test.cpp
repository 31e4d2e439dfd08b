/*
 * Tests the OpenAI-compatible chat wire format: building the endpoint URL, the exact bytes of the
 * request body, parsing the Retry-After header, mapping HTTP statuses to LLMError and its
 * retryability, cutting and redacting error bodies, and decoding response JSON into LLMResponse.
 * The expected strings are compared byte for byte, so they fix key order, number formatting and
 * escaping.
 */
#include <gtest/gtest.h>

#include <limits>

#include "llm/wire.hpp"

namespace vesk::llm {
namespace {

TEST(ChatWire, UrlIsJoinedAsGiven) {
  // The suffix is appended with no slash handling, so a trailing slash doubles and a base with no
  // host is still joined.
  EXPECT_EQ(chat_url("http://h/v1"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_url("http://h/v1/"), "http://h/v1//chat/completions");
  EXPECT_EQ(chat_url("http://"), "http:///chat/completions");
}

TEST(ChatWire, RequestBodyBytes) {
  const RequestSettings defaults{"gpt-x", 1024, 0.7f};
  // Keys come out sorted. The float 0.7 is widened to double, so the nearest float value is
  // printed in full.
  EXPECT_EQ(request_body(defaults, {}, {}),
            R"({"max_tokens":1024,"messages":[],"model":"gpt-x","temperature":0.699999988079071,"tools":[]})");

  // Covers every role, empty content, an assistant turn with a tool call, a tool reply carrying
  // its call id, and an assistant turn with an empty tool-call list.
  const std::vector<Message> messages = {
      {Role::System, "be \"brief\"\n", std::nullopt, std::nullopt},
      {Role::User, "", std::nullopt, std::nullopt},
      {Role::Assistant, "", std::nullopt, std::vector<ToolCall>{{"call_1", "quote", R"({"symbol":"BTC"})"}}},
      {Role::Tool, "价格 42", "call_1", std::nullopt},
      {Role::Assistant, "x", std::nullopt, std::vector<ToolCall>{}},
  };
  // Absent optional fields are left out, but an empty tool_calls list is written as []. Tool
  // arguments stay a JSON string escaped inside the body, non-ASCII text is written as raw UTF-8,
  // and 1.0f prints as 1.0.
  EXPECT_EQ(request_body({"m", 0, 1.0f}, messages, {}),
            R"({"max_tokens":0,"messages":[{"content":"be \"brief\"\n","role":"system"},{"content":"","role":"user"},)"
            R"({"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{\"symbol\":\"BTC\"}","name":"quote"},)"
            R"("id":"call_1","type":"function"}]},{"content":"价格 42","role":"tool","tool_call_id":"call_1"},)"
            R"({"content":"x","role":"assistant","tool_calls":[]}],"model":"m","temperature":1.0,"tools":[]})");

  json::Object schema;
  schema["type"] = json::Value("object");
  schema["properties"] = json::Value(json::Object{});
  const std::vector<ToolSpec> tools = {{"quote", "Latest price", json::Value(std::move(schema))}};
  // A NaN temperature is written as null, since JSON has no NaN.
  EXPECT_EQ(request_body({"m", 1, std::numeric_limits<float>::quiet_NaN()}, {}, tools),
            R"({"max_tokens":1,"messages":[],"model":"m","temperature":null,"tools":[{"function":{"description":"Latest price",)"
            R"("name":"quote","parameters":{"properties":{},"type":"object"}},"type":"function"}]})");
}

TEST(ChatWire, RetryAfterValues) {
  // Only a whole number of seconds is accepted, with surrounding spaces and a leading plus
  // allowed. Values past the uint64 maximum, negatives, fractions, HTTP dates, empty text, a lone
  // sign, control bytes and non-ASCII all give nullopt.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"5", 5},
      {" 30 ", 30},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"5\x01", std::nullopt},
      {"\xc3\xa9", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(parse_retry_after(value), expected) << value;
}

TEST(ChatWire, StatusErrors) {
  // The reason phrase follows a known code and is left out for 599. A 429 becomes a rate-limit
  // error whose display shows the hint and drops the body.
  EXPECT_EQ(status_error(401, std::nullopt, "bad key", "").display(), "backend error: status 401 Unauthorized: bad key");
  EXPECT_EQ(status_error(500, std::nullopt, "", "").display(), "backend error: status 500 Internal Server Error: ");
  EXPECT_EQ(status_error(599, std::nullopt, "x", "").display(), "backend error: status 599: x");
  EXPECT_EQ(status_error(429, 30, "ignored", "").display(), "rate limited (retry_after=Some(30)s)");
  EXPECT_EQ(status_error(429, std::nullopt, "", "").display(), "rate limited (retry_after=Nones)");
  // A second try of the same request cannot change a redirect or a client error, except these.
  const std::vector<std::pair<unsigned, bool>> retryable = {{500, true}, {502, true}, {503, true}, {408, true},
                                                            {409, true}, {429, true}, {301, false}, {304, false},
                                                            {400, false}, {401, false}, {403, false}, {404, false},
                                                            {405, false}, {422, false}, {600, true}};
  // 5xx, 408, 409 and 429 are retryable, while the listed 3xx and other 4xx codes are not; 600
  // also counts as retryable. Every error keeps its status.
  for (const auto& [status, expected] : retryable) {
    const LLMError e = status_error(status, std::nullopt, "", "");
    EXPECT_EQ(e.retryable(), expected) << status;
    EXPECT_EQ(e.status, status);
  }
  // Invalid UTF-8 is replaced, never fatal.
  EXPECT_EQ(status_error(500, std::nullopt, "a\xff" "b", "").text, "status 500 Internal Server Error: a\xef\xbf\xbd" "b");
}

TEST(ChatWire, ErrorBodiesAreCutAndTheKeyIsHidden) {
  // 64 KiB of a body, cut before a character that would straddle the limit.
  std::string body(kMaxErrorBodyBytes - 1, 'a');
  // The body holds kMaxErrorBodyBytes - 1 ASCII bytes, so the two-byte é would end one byte past
  // the limit. The cut therefore falls before it, keeping one byte less than the limit.
  body += "é and more";
  const std::string text = status_error(502, std::nullopt, body, "").text;
  const std::string head = "status 502 Bad Gateway: ";
  ASSERT_TRUE(text.starts_with(head));
  EXPECT_EQ(text.size() - head.size(), kMaxErrorBodyBytes - 1);

  // Every occurrence of the key in the body becomes *** before the text is stored.
  const LLMError echoed = status_error(401, std::nullopt, "invalid key sk-secret-1 (sk-secret-1)", "sk-secret-1");
  EXPECT_EQ(echoed.display(), "backend error: status 401 Unauthorized: invalid key *** (***)");
}

TEST(ChatWire, ResponseMapping) {
  // Only the first choice is read. Its tool calls keep their order, a call without a type field is
  // accepted, and empty arguments stay empty.
  auto full = decode_response(R"({"id": "x", "choices": [
      {"message": {"role": "assistant", "content": "hi", "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}},
          {"id": "c2", "function": {"name": "g", "arguments": ""}}]}, "finish_reason": "tool_calls"},
      {"message": {"content": "second"}, "finish_reason": "length"}],
      "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 12}})");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(full->content, "hi");
  ASSERT_TRUE(full->tool_calls);
  EXPECT_EQ(*full->tool_calls, (std::vector<ToolCall>{{"c1", "f", "{\"a\":1}"}, {"c2", "g", ""}}));
  EXPECT_EQ(full->finish_reason, FinishReason::ToolCalls);
  // A non-zero total_tokens is kept as given, even though 10 + 5 differs from 12.
  EXPECT_EQ(full->usage, (Usage{10, 5, 12}));

  // An empty choices list decodes to a default response, not an error.
  auto empty = decode_response(R"({"choices": []})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, LLMResponse{});

  // Matching is exact and lowercase; other casings, unknown values and null all fall back to Stop.
  const std::vector<std::pair<std::string, FinishReason>> reasons = {
      {"\"stop\"", FinishReason::Stop},       {"\"length\"", FinishReason::Length},
      {"\"tool_calls\"", FinishReason::ToolCalls}, {"\"content_filter\"", FinishReason::ContentFilter},
      {"\"Length\"", FinishReason::Stop},     {"\"eos\"", FinishReason::Stop},
      {"null", FinishReason::Stop}};
  for (const auto& [text, expected] : reasons) {
    auto r = decode_response(R"({"choices": [{"message": {}, "finish_reason": )" + text + "}]}");
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->finish_reason, expected) << text;
  }

  // Null content and tool_calls stay absent, and null usage gives zero usage.
  auto nulls = decode_response(R"({"choices": [{"message": {"content": null, "tool_calls": null}}], "usage": null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->content);
  EXPECT_FALSE(nulls->tool_calls);
  EXPECT_EQ(nulls->usage, Usage{});

  // Empty content stays present as an empty string, distinct from absent.
  auto blank = decode_response(R"({"choices": [{"message": {"content": ""}}]})");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->content, "");
}

TEST(ChatWire, UsageTotals) {
  const auto total = [](std::string_view usage) {
    auto r = decode_response(std::string(R"({"choices": [], "usage": )") + std::string(usage) + "}");
    EXPECT_TRUE(r) << usage;
    return r ? r->usage.total_tokens : 0;
  };
  // A total that is zero or absent is replaced by prompt plus completion, 10 + 5 = 15; a non-zero
  // total is kept.
  EXPECT_EQ(total(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 0})"), 15u);
  EXPECT_EQ(total(R"({"prompt_tokens": 10, "completion_tokens": 5})"), 15u);
  EXPECT_EQ(total(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 12})"), 12u);
  EXPECT_EQ(total("{}"), 0u);
  // A sum that would wrap saturates.
  EXPECT_EQ(total(R"({"prompt_tokens": 18446744073709551615, "completion_tokens": 2})"), std::numeric_limits<uint64_t>::max());
}

TEST(ChatWire, UndecodableBodiesAreParseErrors) {
  // Missing choices, a tool call without arguments, a choice without a message, non-JSON, a
  // negative token count, a tool call without an id, and an empty body all fail to decode.
  for (std::string_view body : {R"({})", R"({"choices": [{"message": {"tool_calls": [{"id": "c", "function": {"name": "f"}}]}}]})",
                                R"({"choices": [{}]})", R"(not json)", R"({"choices": [], "usage": {"prompt_tokens": -1}})",
                                R"({"choices": [{"message": {"tool_calls": [{"function": {"name": "f", "arguments": ""}}]}}]})",
                                ""}) {
    auto r = decode_response(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, LLMError::Kind::Parse);
    EXPECT_TRUE(r.error().display().starts_with("parse error: decode: ")) << r.error().display();
    // A parse error is not retryable: sending the same request again is not expected to change how
    // the reply decodes.
    EXPECT_FALSE(r.error().retryable());
  }
  // The message carries the decoder's own wording with line and column.
  EXPECT_EQ(decode_response("{}").error().display(), "parse error: decode: missing field `choices` at line 1 column 2");
}

}  // namespace
}  // namespace vesk::llm
