/*
 * Tests the JSON form of training checkpoints. It checks the exact compact text from to_json,
 * round trips through checkpoint_from_json, and null read as NaN only in metric figures. It also
 * checks the line-and-column errors from the byte-array reader. A reference table, loaded by type
 * name, supplies inputs and expected outcomes. The second anonymous namespace compares to_json
 * with the general json::to_json encoder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributed/checkpoint.hpp"
#include "reference_table.hpp"

namespace vesk::distributed {
namespace {

// The reference refuses a null metric; here it reads back as NaN, so that a checkpoint written
// with a non-finite figure is not lost. Every other row answers as the reference does.
TEST(TrainingCheckpoint, ReaderMessagesMatchTheReferenceTableButNullMetricsRead) {
  const auto rows = testing::reference_rows("TrainingCheckpoint");
  // The row count is checked first, so the test fails if the table gains or loses rows, even when
  // every remaining row would still match.
  ASSERT_EQ(rows.size(), 5u);
  int null_rows = 0;
  for (const auto& row : rows) {
    const auto result = checkpoint_from_json(row.input);
    // The null row is found by a plain substring search, so only one row may contain the text
    // null; the count at the end checks that.
    if (row.input.find("null") != std::string::npos) {
      ++null_rows;
      ASSERT_TRUE(result) << row.input;
      EXPECT_TRUE(std::isnan(result->metrics_history.at(0).fps));
      continue;
    }
    EXPECT_EQ(testing::outcome(result), row.expected) << "table line " << row.line;
  }
  EXPECT_EQ(null_rows, 1);
}

TEST(TrainingCheckpoint, WritesTheCompactFormAndReadsItBack) {
  // Fields in written order: iteration 5, policy_state {1,2}, empty optimizer_state, rng_state
  // {7}, no metrics, then timestamp_ms.
  TrainingCheckpoint c{5, {1, 2}, {}, {7}, {}, 1700000000000};
  const std::string text = to_json(c);
  EXPECT_EQ(text,
            R"({"iteration":5,"policy_state":[1,2],"optimizer_state":[],"rng_state":[7],"metrics_history":[],"timestamp_ms":1700000000000})");
  const auto back = checkpoint_from_json(text);
  ASSERT_TRUE(back);
  // Comparing the re-written text checks every field of the read-back checkpoint at once.
  EXPECT_EQ(to_json(*back), text);
}

TEST(StepMetrics, NonFiniteFiguresAreWrittenAsNullAndReadAsNan) {
  // Whole figures are expected with a decimal point: 0.0 stays "0.0" and 1000.0 stays "1000.0".
  StepMetrics m{3, 1.5, 0.0, 0.25, 0.5, 0.01, 1000.0};
  EXPECT_EQ(to_json(m),
            R"({"step":3,"episode_reward_mean":1.5,"episode_len_mean":0.0,"policy_loss":0.25,"value_loss":0.5,"entropy":0.01,"fps":1000.0})");
  m.fps = std::numeric_limits<double>::quiet_NaN();
  // Both NaN and negative infinity are expected to be written as null.
  m.entropy = -std::numeric_limits<double>::infinity();
  TrainingCheckpoint c{1, {}, {}, {}, {m}, 2};
  const std::string text = to_json(c);
  EXPECT_NE(text.find(R"("entropy":null,"fps":null)"), std::string::npos) << text;
  const auto back = checkpoint_from_json(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(std::isnan(back->metrics_history[0].fps));
  EXPECT_TRUE(std::isnan(back->metrics_history[0].entropy));
  // A finite figure next to the nulls must read back unchanged.
  EXPECT_EQ(back->metrics_history[0].policy_loss, 0.25);
}

// Null is NaN only in the metric figures: anywhere else it stays an error.
TEST(TrainingCheckpoint, NullElsewhereIsStillRefused) {
  // The null sits in three different places: a top-level integer, an element of a byte array, and
  // the integer step inside a metrics entry.
  const std::string cases[] = {
      R"({"iteration":null,"policy_state":[],"optimizer_state":[],"rng_state":[],"metrics_history":[],"timestamp_ms":1})",
      R"({"iteration":1,"policy_state":[null],"optimizer_state":[],"rng_state":[],"metrics_history":[],"timestamp_ms":1})",
      R"({"iteration":1,"policy_state":[],"optimizer_state":[],"rng_state":[],"metrics_history":[{"step":null,"episode_reward_mean":1,"episode_len_mean":0,"policy_loss":0,"value_loss":0,"entropy":0,"fps":0}],"timestamp_ms":1})",
  };
  for (const auto& text : cases) {
    const auto result = checkpoint_from_json(text);
    ASSERT_FALSE(result) << text;
    // Only a substring is compared, because the position that follows the message differs from
    // case to case.
    EXPECT_NE(result.error().message().find("invalid type: null"), std::string::npos) << result.error().message();
  }
}

TEST(TrainingCheckpoint, KeysInAnyOrderExtraKeysAndSpacedBytes) {
  // One input covers keys out of order, an unknown key with a nested value, and spaces around byte
  // values.
  const auto c = checkpoint_from_json(
      R"({"timestamp_ms":9,"extra":{"a":[1]},"rng_state":[ 1 , 2 ],"metrics_history":[],)"
      R"("optimizer_state":[0,10,100,255],"policy_state":[],"iteration":3})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->rng_state, (Bytes{1, 2}));
  EXPECT_EQ(c->optimizer_state, (Bytes{0, 10, 100, 255}));
  EXPECT_EQ(c->iteration, 3u);
}

// The fast path for compact byte arrays must answer exactly as the element-by-element reader.
TEST(TrainingCheckpoint, ByteArrayErrorsAreTheGeneralReadersErrors) {
  // head is 30 characters, so each array starts at column 31. In [1,256] the final 6 falls on
  // column 36, which is the column the message reports. In [1 2] the unexpected 2 is on column 34.
  const std::string head = R"({"iteration":1,"policy_state":)";
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"[1,256]", "invalid value: integer `256`, expected u8 at line 1 column 36"},
      {"[1,01]", "invalid number at line 1 column 35"},
      {"[1,2,]", "trailing comma at line 1 column 36"},
      {"[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 35"},
      {"[1,1.5]", "invalid type: floating point `1.5`, expected u8 at line 1 column 36"},
      {"[1,99999]", "invalid value: integer `99999`, expected u8 at line 1 column 38"},
      {"[1 2]", "expected `,` or `]` at line 1 column 34"},
      {"\"ab\"", "invalid type: string \"ab\", expected a sequence at line 1 column 34"},
  };
  for (const Case& c : cases) {
    const std::string text = head + c.bytes + R"(,"optimizer_state":[],"rng_state":[],"metrics_history":[],"timestamp_ms":1})";
    const auto result = checkpoint_from_json(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), c.expected) << text;
  }
}

TEST(TrainingCheckpoint, EveryByteValueRoundTrips) {
  TrainingCheckpoint c;
  // Because 7 is odd, i * 7 taken modulo 256 runs through all 256 byte values in each block of
  // 256, so every value appears three times.
  for (int i = 0; i < 256 * 3; ++i) c.policy_state.push_back(static_cast<uint8_t>(i * 7));
  c.rng_state = {0};
  const auto back = checkpoint_from_json(to_json(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->policy_state, c.policy_state);
  EXPECT_EQ(back->rng_state, c.rng_state);
}

}  // namespace
}  // namespace vesk::distributed

namespace vesk::distributed {
namespace {

// The direct writer (used for large states) and the table-driven encoder give the same text.
TEST(TrainingCheckpoint, DirectWriterMatchesTheTableEncoder) {
  // The optimizer bytes cover one-, two- and three-digit values. The metrics include a negative
  // figure, zeros and 1e300.
  TrainingCheckpoint big{42, {}, {255, 0, 9, 10, 99, 100}, {}, {{1, 0.5, 2.0, 0.1, 0.2, 0.3, 4.0}, {2, -1.0, 3.0, 0, 0, 0, 1e300}}, 7};
  for (int i = 0; i < 100000; ++i) big.policy_state.push_back(static_cast<uint8_t>(i * 31 + i / 7));
  // The same comparison covers an empty checkpoint, a one-byte one and the hundred-thousand-byte
  // one.
  for (const TrainingCheckpoint& c : {TrainingCheckpoint{}, TrainingCheckpoint{1, {5}, {}, {}, {}, 0}, big})
    EXPECT_EQ(to_json(c), json::to_json(c));
}

}  // namespace
}  // namespace vesk::distributed
