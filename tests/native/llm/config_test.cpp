/*
 * Tests how LLMConfig::from_dict reads a JSON object: defaults, exact error texts for parse and
 * validation failures, records written as lists, reporting of unknown keys, folding of the single
 * "backend" key, and flattening into OpenAICompatConfig. object_of parses the text and takes its
 * top-level object, read passes it to from_dict, and outcome reduces the result to "OK" or the
 * error's display text, so most cases compare plain strings. Parse errors end with the path in "in
 * `...`" and a newline, while validation errors begin with "validation:" and an indexed field
 * path.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <limits>

#include "llm/config.hpp"

namespace vesk::llm {
namespace {

json::Object object_of(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().message();
  // Every caller passes text whose top level is an object, which this dereference relies on.
  return *value->if_object();
}

// When ignored is non-null it receives the keys that were not recognised.
std::expected<LLMConfig, ConfigError> read(std::string_view text, std::vector<json::IgnoredKey>* ignored = nullptr) {
  return LLMConfig::from_dict(object_of(text), ignored);
}

// The display text of the failure, or "OK".
std::string outcome(std::string_view text) {
  auto config = read(text);
  return config ? std::string("OK") : config.error().display();
}

// Holds only the three required backend fields, so everything else falls back to defaults.
constexpr std::string_view kBackend = R"({"base_url": "http://h", "api_key": "k", "model": "m"})";

std::string with_backend(std::string_view fields) {
  // Extra fields are spliced after "model", with a comma only when there are any; for example
  // "\"max_tokens\": 0" gives {"backends": [{..., "model": "m", "max_tokens": 0}]}.
  return std::string(R"({"backends": [{"base_url": "http://h", "api_key": "k", "model": "m")") +
         (fields.empty() ? "" : ", ") + std::string(fields) + "}]}";
}

TEST(LLMConfig, DefaultsFillEveryAbsentKey) {
  auto c = read(std::string(R"({"backends": [)") + std::string(kBackend) + "]}");
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_EQ(c->backends.size(), 1u);
  const BackendConfig& b = c->backends[0];
  EXPECT_EQ(b.name, "primary");
  EXPECT_EQ(b.max_tokens, 1024u);
  EXPECT_EQ(b.temperature, 0.7);
  EXPECT_EQ(b.timeout_secs, 60u);
  EXPECT_EQ(c->retry.max_retries, 3u);
  EXPECT_EQ(c->retry.initial_backoff_ms, 200u);
  EXPECT_EQ(c->retry.max_backoff_ms, 5000u);
  EXPECT_FALSE(c->retry.deadline_ms);
  EXPECT_FALSE(c->explain.record_decisions);
  EXPECT_FALSE(c->explain.store_path);
  EXPECT_FALSE(c->replay);
  // A partial retry mapping keeps the defaults of the keys it lacks.
  auto partial = read(std::string(R"({"retry": {"max_retries": 0}, "backends": [)") + std::string(kBackend) + "]}");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->retry.max_retries, 0u);
  EXPECT_EQ(partial->retry.max_backoff_ms, 5000u);
}

TEST(LLMConfig, ReadingAndValidationMessages) {
  const std::string nl = "\n";
  // Parse paths name the field without a list index (`backends.max_tokens`), unlike validation
  // paths (`backends[0].api_key`); an absent or empty list fails validation, not parsing; 5.0 is a
  // type error although integral, while -1 and 4294967296 (2^32) are out-of-range values for u32.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", "validation: backends at least one backend is required"},
      {R"({"backends": []})", "validation: backends at least one backend is required"},
      {R"({"backends": [{"api_key": "k", "model": "m"}]})",
       "config parse error: missing field `base_url`" + nl + "in `backends`" + nl},
      {R"({"backends": [{"base_url": "http://h", "model": "m"}]})",
       "config parse error: missing field `api_key`" + nl + "in `backends`" + nl},
      {with_backend(R"("max_tokens": 5.0)"),
       "config parse error: invalid type: floating point `5.0`, expected u32" + nl + "in `backends.max_tokens`" + nl},
      {with_backend(R"("max_tokens": -1)"),
       "config parse error: invalid value: integer `-1`, expected u32" + nl + "in `backends.max_tokens`" + nl},
      {with_backend(R"("max_tokens": 4294967296)"),
       "config parse error: invalid value: integer `4294967296`, expected u32" + nl + "in `backends.max_tokens`" + nl},
      {std::string(R"({"retry": {"max_retries": "3"}, "backends": [)") + std::string(kBackend) + "]}",
       "config parse error: invalid type: string \"3\", expected u32" + nl + "in `retry.max_retries`" + nl},
      {std::string(R"({"explain": {"record_decisions": 1}, "backends": [)") + std::string(kBackend) + "]}",
       "config parse error: invalid type: integer `1`, expected a boolean" + nl + "in `explain.record_decisions`" + nl},
      {R"({"backends": 5})", "config parse error: invalid type: integer `5`, expected a sequence" + nl + "in `backends`" + nl},
      // The conversion refuses what TOML cannot hold, wherever it sits, before any reading.
      {with_backend(R"("name": null)"), "config parse error: unsupported unit type"},
      {std::string(R"({"explain": {"store_path": null}, "backends": [)") + std::string(kBackend) + "]}",
       "config parse error: unsupported unit type"},
      {R"({"whatever": [1, null]})", "config parse error: unsupported unit type"},
      {with_backend(R"("timeout_secs": 9223372036854775808)"), "config parse error: u64 value was too large"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(text), expected) << text;
  }
}

TEST(LLMConfig, ValidationRules) {
  const auto backend = [](std::string_view base_url, std::string_view api_key, std::string_view model) {
    return fmt::format(R"({{"base_url": "{}", "api_key": "{}", "model": "{}"}})", base_url, api_key, model);
  };
  const auto one = [&](std::string_view base_url, std::string_view api_key, std::string_view model) {
    return outcome("{\"backends\": [" + backend(base_url, api_key, model) + "]}");
  };
  // The placeholder is refused only as the exact text, so with surrounding spaces it passes; the
  // emptiness check treats Unicode spaces such as U+3000, U+00A0 and U+2003 as blank.
  EXPECT_EQ(one("http://h", "<set-me>", "m"), "validation: backends[0].api_key api_key is empty or unset placeholder");
  EXPECT_EQ(one("http://h", "  <set-me>  ", "m"), "OK");
  EXPECT_EQ(one("http://h", "   ", "m"), "validation: backends[0].api_key api_key is empty or unset placeholder");
  EXPECT_EQ(one("http://h", "\\u3000\\u00a0", "m"), "validation: backends[0].api_key api_key is empty or unset placeholder");
  EXPECT_EQ(one("http://h", "", "m"), "validation: backends[0].api_key api_key is empty or unset placeholder");
  EXPECT_EQ(one("http://h", "k", "\\u2003"), "validation: backends[0].model model is empty");
  EXPECT_EQ(one("HTTP://h", "k", "m"), "validation: backends[0].base_url must start with http:// or https://, got HTTP://h");
  EXPECT_EQ(one(" http://h", "k", "m"), "validation: backends[0].base_url must start with http:// or https://, got  http://h");
  EXPECT_EQ(one("ftp://h", "k", "m"), "validation: backends[0].base_url must start with http:// or https://, got ftp://h");
  EXPECT_EQ(one("http://", "k", "m"), "OK");
  EXPECT_EQ(one("https://h/v1/", "k", "m"), "OK");
  // A control character would end the Authorization header; the key is never echoed.
  for (std::string_view key : {"sk-x\\r\\nX-Injected: yes", "sk-x\\n", "a\\u0000b", "a\\u007fb", "a\\u0085b"})
    EXPECT_EQ(one("http://h", key, "m"), "validation: backends[0].api_key api_key contains a control character") << key;
  // A tab is allowed in the key although it is a control character, whereas U+007F and U+0085 are
  // refused.
  EXPECT_EQ(one("http://h", "sk\\tx", "m"), "OK");
  // Order: api_key before base_url before model, backends in list order.
  EXPECT_EQ(one("ftp://h", "", ""), "validation: backends[0].api_key api_key is empty or unset placeholder");
  EXPECT_EQ(one("ftp://h", "k", ""), "validation: backends[0].base_url must start with http:// or https://, got ftp://h");
  // The second backend's blank model is reported with index 1.
  EXPECT_EQ(outcome("{\"backends\": [" + backend("http://a", "k", "m") + ", " + backend("http://b", "k", " ") + "]}"),
            "validation: backends[1].model model is empty");
  // Nothing else is validated.
  EXPECT_EQ(outcome(with_backend(R"("max_tokens": 0, "temperature": -5, "timeout_secs": 0)")), "OK");
  // Even an initial backoff larger than the maximum backoff is accepted.
  EXPECT_EQ(outcome(R"({"retry": {"max_retries": 0, "initial_backoff_ms": 9000, "max_backoff_ms": 1}, "backends": [)" +
                    std::string(kBackend) + "]}"),
            "OK");
}

TEST(LLMConfig, SingleBackendKeyFoldsIntoTheList) {
  // The single entry becomes backends[0] and the backend field is left empty, so its errors use
  // the backends[0] path.
  auto only = read(R"({"backend": {"base_url": "http://solo", "api_key": "k", "model": "m"}})");
  ASSERT_TRUE(only) << only.error().display();
  ASSERT_EQ(only->backends.size(), 1u);
  EXPECT_EQ(only->backends[0].base_url, "http://solo");
  EXPECT_FALSE(only->backend);
  EXPECT_EQ(outcome(R"({"backend": {"base_url": "http://solo", "api_key": "k", "model": " "}})"),
            "validation: backends[0].model model is empty");
  // With a non-empty list the single entry is ignored: a blank model there is never validated...
  auto both = read(R"({"backends": [{"base_url": "http://a", "api_key": "k", "model": "m"}],
                       "backend": {"base_url": "http://b", "api_key": "k", "model": ""}})");
  ASSERT_TRUE(both) << both.error().display();
  EXPECT_EQ(both->backends.size(), 1u);
  EXPECT_EQ(both->backends[0].base_url, "http://a");
  // ...but it is still read.
  EXPECT_EQ(outcome(R"({"backends": [{"base_url": "http://a", "api_key": "k", "model": "m"}],
                        "backend": {"api_key": "k", "model": "m"}})"),
            "config parse error: missing field `base_url`\nin `backend`\n");
}

TEST(LLMConfig, RecordsMayBeWrittenAsListsInFieldOrder) {
  // List positions follow field order: name, base_url, api_key, model, max_tokens, temperature,
  // timeout_secs; "retry": [1, 2] sets only max_retries and initial_backoff_ms, and "explain"
  // takes record_decisions then store_path.
  auto c = read(R"({"backends": [["n", "http://h", "k", "m", 7, 1, 9]], "retry": [1, 2], "explain": [true, "p"]})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->backends[0].name, "n");
  EXPECT_EQ(c->backends[0].max_tokens, 7u);
  EXPECT_EQ(c->backends[0].temperature, 1.0);  // an integer reads as a float
  EXPECT_EQ(c->backends[0].timeout_secs, 9u);
  EXPECT_EQ(c->retry.max_retries, 1u);
  EXPECT_EQ(c->retry.initial_backoff_ms, 2u);
  EXPECT_EQ(c->retry.max_backoff_ms, 5000u);
  EXPECT_TRUE(c->explain.record_decisions);
  EXPECT_EQ(c->explain.store_path, "p");
  // The number is the position of the first required value that is missing.
  EXPECT_EQ(outcome(R"({"backends": [[]]})"),
            "config parse error: invalid length 1, expected struct BackendConfig with 7 elements\nin `backends`\n");
  EXPECT_EQ(outcome(R"({"backends": [["n"]]})"),
            "config parse error: invalid length 1, expected struct BackendConfig with 7 elements\nin `backends`\n");
  EXPECT_EQ(outcome(R"({"backends": [["n", "http://h", "k"]]})"),
            "config parse error: invalid length 3, expected struct BackendConfig with 7 elements\nin `backends`\n");
  // Eight values are one more than the record has.
  EXPECT_EQ(outcome(R"({"backends": [["n", "http://h", "k", "m", 1, 1, 1, 1]]})"),
            "config parse error: invalid length 8, expected fewer elements in array\nin `backends`\n");
  // In list form a type error carries only the `backends` path, with no field name.
  EXPECT_EQ(outcome(R"({"backends": [["n", "http://h", "k", "m", 1.5]]})"),
            "config parse error: invalid type: floating point `1.5`, expected u32\nin `backends`\n");
}

TEST(LLMConfig, UnknownKeysAreIgnoredAndReported) {
  std::vector<json::IgnoredKey> ignored;
  auto c = read(R"({"extra": 1, "retry": {"max_retires": 1}, "backends": [{"base_url": "http://h", "api_key": "k",
                   "model": "m", "temprature": 0.1}]})",
                &ignored);
  ASSERT_TRUE(c) << c.error().display();
  // The misspelled retry key is ignored, so max_retries keeps its default of 3.
  EXPECT_EQ(c->retry.max_retries, 3u);
  std::vector<std::string> paths;
  for (const auto& k : ignored) paths.push_back(k.path);
  // Paths come out alphabetically, not in input order, and nested keys are joined with dots and no
  // list index.
  EXPECT_EQ(paths, (std::vector<std::string>{"backends.temprature", "extra", "retry.max_retires"}));
}

TEST(LLMConfig, DeadlineAndReplaySections) {
  auto c = read(std::string(R"({"retry": {"deadline_ms": 1500}, "replay": {"mode": "replay", "path": "/tmp/r.jsonl"},
                               "backends": [)") + std::string(kBackend) + "]}");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->retry.deadline_ms, 1500u);
  ASSERT_TRUE(c->replay);
  EXPECT_EQ(c->replay->mode, ReplayMode::Replay);
  EXPECT_EQ(c->replay->path, "/tmp/r.jsonl");
  // Only the lower-case variants are accepted, while an empty path passes parsing and fails
  // validation.
  EXPECT_EQ(outcome(std::string(R"({"replay": {"mode": "Record", "path": "p"}, "backends": [)") + std::string(kBackend) + "]}"),
            "config parse error: unknown variant `Record`, expected `record` or `replay`\nin `replay.mode`\n");
  EXPECT_EQ(outcome(std::string(R"({"replay": {"mode": "record", "path": ""}, "backends": [)") + std::string(kBackend) + "]}"),
            "validation: replay.path path is empty");
}

TEST(OpenAICompatConfig, FlattensTheChosenBackendExactly) {
  // The backoff of 18446744073709551 ms and the timeout of 2^63 - 1 s are expected to come through
  // unchanged, with no clamping.
  auto c = read(R"({"retry": {"max_retries": 2, "initial_backoff_ms": 1234, "max_backoff_ms": 18446744073709551}, "backends": [
                   {"name": "a", "base_url": "http://a", "api_key": "ka", "model": "ma", "max_tokens": 5, "temperature": 0.25,
                    "timeout_secs": 9223372036854775807},
                   {"base_url": "http://b", "api_key": "kb", "model": "mb"}]})");
  ASSERT_TRUE(c) << c.error().display();
  // The backend is chosen by index; an index past the end returns a string error instead of a
  // config.
  auto second = OpenAICompatConfig::from_llm_config(*c, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->base_url, "http://b");
  EXPECT_EQ(second->api_key, "kb");
  auto first = OpenAICompatConfig::from_llm_config(*c, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model, "ma");
  EXPECT_EQ(first->max_tokens, 5u);
  // temperature is stored as float, so it is compared against 0.25f.
  EXPECT_EQ(first->temperature, 0.25f);
  EXPECT_EQ(first->timeout.count(), 9223372036854775807u);
  EXPECT_EQ(first->initial_backoff.count(), 1234u);
  EXPECT_EQ(first->max_backoff.count(), 18446744073709551u);
  EXPECT_EQ(first->max_retries, 2u);
  auto missing = OpenAICompatConfig::from_llm_config(*c, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "backends[index] not found");
}

TEST(OpenAICompatConfig, TemperatureNarrowsToSinglePrecision) {
  // Narrowing from double to float: 1e300 and -1e300 overflow to infinities, and 3.4028235e38
  // rounds to the largest finite float.
  const std::vector<std::pair<std::string, float>> cases = {
      {"0.7", 0.7f}, {"1", 1.0f}, {"1e300", std::numeric_limits<float>::infinity()},
      {"-1e300", -std::numeric_limits<float>::infinity()}, {"3.4028235e38", std::numeric_limits<float>::max()}};
  for (const auto& [text, expected] : cases) {
    auto c = read(with_backend("\"temperature\": " + text));
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(OpenAICompatConfig::from_llm_config(*c, 0)->temperature, expected) << text;
  }
}

}  // namespace
}  // namespace vesk::llm
