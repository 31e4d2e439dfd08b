/*
 * Pins down the registry's value types and their text forms: SemVer parsing and printing,
 * RegistryError diagnostic strings, the compact JSON encoding of ModelVersion and ModelMetadata,
 * and the pretty index text together with its reader. sample_version fills every optional field,
 * so the round-trip test covers each of them. The Index tests edit the writer's own output by
 * string replacement to show which malformed inputs the reader rejects and which message fragment
 * it gives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "fixtures.hpp"
#include "registry/error.hpp"
#include "registry/types.hpp"

namespace vesk::registry {
namespace {

TEST(SemVer, ParsesThreeUnsignedNumbers) {
  struct Case {
    std::string_view text;
    SemVer want;
  };
  // A single leading plus sign and leading zeros are accepted; each part may reach 4294967295, the
  // largest 32-bit unsigned value.
  for (const Case& c : {Case{"1.0.3", {1, 0, 3}}, Case{"+1.0.3", {1, 0, 3}}, Case{"01.002.3", {1, 2, 3}},
                        Case{"0.0.4294967295", {0, 0, 4294967295u}}}) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.want) << c.text;
  }
  EXPECT_EQ((SemVer{1, 0, 0}).to_string(), "1.0.0");
}

TEST(SemVer, RefusesAnythingElseCarryingTheInput) {
  // Rejected are: wrong part counts, empty parts, minus signs, a doubled or lone plus, surrounding
  // spaces, a trailing dot, prefixes, hex, and 4294967296, one past the 32-bit limit.
  for (std::string_view text : {"1.0", "1.0.3.4", "1..3", "1.0.-3", "v1.0.3", " 1.0.3", "1.0.4294967296", "", "1.0.3.",
                                "++1.0.3", "1.0.+", "1.0.3 ", "1.0.0x1"}) {
    auto v = SemVer::parse(text);
    ASSERT_FALSE(v) << text;
    // The error carries the input text unchanged.
    EXPECT_EQ(v.error(), RegistryError::invalid_version(std::string(text)));
  }
  EXPECT_EQ(SemVer::parse("1.0").error().diagnostic(), R"(InvalidVersion("1.0"))");
}

TEST(RegistryError, DiagnosticForms) {
  // A diagnostic is the variant name with its arguments in quoted, escaped form (quote, backslash,
  // newline and NUL as \0); a transition prints as a struct with from and to fields.
  const std::pair<RegistryError, std::string_view> cases[] = {
      {RegistryError::model_not_found("fraud"), R"d(ModelNotFound("fraud"))d"},
      {RegistryError::version_not_found("fraud", "1.0.7"), R"d(VersionNotFound("fraud", "1.0.7"))d"},
      {RegistryError::no_production_version("fraud"), R"d(NoProductionVersion("fraud"))d"},
      {RegistryError::invalid_transition(ModelStage::Production, ModelStage::Production),
       "InvalidTransition { from: Production, to: Production }"},
      {RegistryError::invalid_transition(ModelStage::RolledBack, ModelStage::Staging),
       "InvalidTransition { from: RolledBack, to: Staging }"},
      {RegistryError::io("Permission denied (os error 13)"), R"d(Io("Permission denied (os error 13)"))d"},
      {RegistryError::storage("a \"b\"\\\n"), R"d(StorageError("a \"b\"\\\n"))d"},
      {RegistryError::artifact_not_found("m/1.0.0/model.bin"), R"d(ArtifactNotFound("m/1.0.0/model.bin"))d"},
      {RegistryError::index_corrupted("x"), R"d(IndexCorrupted("x"))d"},
      {RegistryError::invalid_name(std::string("a\0b", 3)), R"d(InvalidName("a\0b"))d"},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(error.diagnostic(), want);
}

// Builds a version that uses every field: nested JSON hyperparameters, an infinite metric, a
// created_at with nanoseconds, and a signature whose output tensor has no description.
ModelVersion sample_version() {
  ModelVersion v;
  v.name = "fraud";
  v.version = {1, 0, 3};
  v.stage = ModelStage::Production;
  v.metadata.description = "first \"one\"";
  v.metadata.hyperparameters.insert_or_assign("depth", json::Value(int64_t{6}));
  v.metadata.hyperparameters.insert_or_assign("layers", json::Value(json::Array{json::Value(1.5), json::Value("relu")}));
  v.metadata.metrics.insert_or_assign("auc", 0.93);
  // Infinity has no JSON number form; the round-trip test shows it is written as null.
  v.metadata.metrics.insert_or_assign("loss", std::numeric_limits<double>::infinity());
  v.metadata.dataset_hash = "d41d8";
  v.metadata.training_duration_secs = 12.0;
  v.metadata.created_at = {1767940000, 120000000};
  v.metadata.tags.insert_or_assign("team", "risk");
  v.signature = ModelSignature{{{"x", DataType::Float32, {1, 64}, "features"}}, {{"p", DataType::Float64, {1}, std::nullopt}}};
  v.storage_uri = "fraud/1.0.3/model.bin";
  v.artifact_size_bytes = 3;
  // 64 lower-case hex characters, the only hash form the reader accepts.
  v.artifact_hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  return v;
}

TEST(Encoding, DefaultMetadataAndAbsentSignature) {
  ModelVersion v;
  v.name = "m";
  // made_at sets created_at and leaves every other metadata field at its default.
  v.metadata = ModelMetadata::made_at({1700000000, 5});
  // Absent optionals encode as null and empty maps as {}; a default version is 0.0.0 and a default
  // stage is staging.
  EXPECT_EQ(json::to_json(v),
            R"({"name":"m","version":{"major":0,"minor":0,"patch":0},"stage":"staging","metadata":{"description":"",)"
            R"("hyperparameters":{},"metrics":{},"dataset_hash":null,"git_commit":null,"training_duration_secs":null,)"
            R"("created_at":{"secs_since_epoch":1700000000,"nanos_since_epoch":5},"author":null,"tags":{}},)"
            R"("signature":null,"storage_uri":"","artifact_size_bytes":0,"artifact_hash":""})");
}

TEST(Encoding, TimesBeforeTheEpochAreClampedSoTheyCanBeWritten) {
  // A point one year before the epoch.
  const auto before = std::chrono::system_clock::time_point(std::chrono::hours(-24 * 365));
  const ModelMetadata m = ModelMetadata::made_at(wall_time_of(before));
  // The time is clamped to zero seconds and zero nanoseconds, which the encoder can write.
  EXPECT_EQ(m.created_at, (SystemTime{0, 0}));
  EXPECT_NE(json::to_json(m).find(R"("created_at":{"secs_since_epoch":0,"nanos_since_epoch":0})"), std::string::npos);
}

TEST(Index, PrettyTextWithTwoSpacesAndNoFinalNewline) {
  ModelVersion v;
  v.name = "m";
  // A valid hash, so only the checked formatting matters.
  v.artifact_hash = std::string(64, 'a');
  const std::string text = index_text({v});
  EXPECT_EQ(text.substr(0, 40), "[\n  {\n    \"name\": \"m\",\n    \"version\": {\n");
  EXPECT_NE(text.find("    \"metadata\": {\n      \"description\": \"\",\n      \"hyperparameters\": {},\n"), std::string::npos);
  // The last six characters close the final object and the array, with no newline after the ].
  EXPECT_EQ(text.substr(text.size() - 6), "\n  }\n]");
  // An empty list prints as [] with no inner newlines.
  EXPECT_EQ(index_text({}), "[]");
}

TEST(Index, ReadsBackWhatItWrites) {
  const ModelVersion v = sample_version();
  ModelVersion second = v;
  second.version.patch = 4;
  second.stage = ModelStage::RolledBack;
  second.signature.reset();
  auto back = read_index_text(index_text({v, second}));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  // The infinite figure was written as null and reads back as NaN; everything else is equal.
  ModelVersion first = (*back)[0];
  // find returns a pointer, null when the key is absent.
  ASSERT_NE(first.metadata.metrics.find("loss"), nullptr);
  EXPECT_TRUE(std::isnan(*first.metadata.metrics.find("loss")));
  // Infinity is restored so that whole-struct equality compares every other field.
  first.metadata.metrics.insert_or_assign("loss", std::numeric_limits<double>::infinity());
  EXPECT_EQ(first, v);
  ModelVersion second_back = (*back)[1];
  second_back.metadata.metrics.insert_or_assign("loss", std::numeric_limits<double>::infinity());
  EXPECT_EQ(second_back, second);
  // An absent author stays absent after reading.
  EXPECT_FALSE((*back)[1].metadata.author.has_value());
}

TEST(Index, RefusesWhatTheWriterNeverWrites) {
  ModelVersion v;
  v.name = "m";
  v.artifact_hash = std::string(64, 'a');
  const std::string good = index_text({v});
  // Replaces the first occurrence of from in a copy of good; from must appear in it.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string_view message_part;
  };
  // The cases cover: nanoseconds out of range, the same entry twice (the body of good joined to
  // itself gives two 0.0.0 versions), an upper-case hash, an unknown stage, a dropped field, text
  // cut before the final ], and an object where an array is expected.
  const Case cases[] = {
      {with("\"nanos_since_epoch\": 0", "\"nanos_since_epoch\": 1000000000"), "nanos_since_epoch must be below 1000000000"},
      {"[" + good.substr(1, good.size() - 2) + "," + good.substr(1), "duplicate version 0.0.0"},
      {with(std::string(64, 'a'), std::string(64, 'A')), "artifact_hash must be 64 lower-case hexadecimal characters"},
      {with("\"stage\": \"staging\"", "\"stage\": \"live\""), "unknown variant `live`"},
      {with("\"storage_uri\": \"\",", ""), "missing field `storage_uri`"},
      {good.substr(0, good.size() - 1), "EOF while parsing"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    auto back = read_index_text(c.text);
    ASSERT_FALSE(back) << c.text;
    // Only the fragment has to appear; the rest of the message is not fixed here.
    EXPECT_NE(back.error().message().find(c.message_part), std::string::npos) << back.error().message();
  }
}

}  // namespace
}  // namespace vesk::registry
