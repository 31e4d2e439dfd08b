/*
 * Tests the distributed training configuration, read from TOML text, TOML files and JSON. It
 * covers defaults for absent keys, validation messages in rule order, reader error texts, round
 * trips through to_toml and JSON, unknown-key reports with line numbers, and I/O error texts. Most
 * cases start from kRequiredOnly and change or add a single line with `with`. TempDir owns a fresh
 * directory for the file cases and removes it when destroyed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "distributed/config.hpp"
#include "reference_table.hpp"

namespace vesk::distributed {
namespace {

namespace fs = std::filesystem;

TEST(DistributedConfig, ReaderMessagesMatchTheReferenceTable) {
  // The table must hold exactly 29 rows for this type.
  testing::expect_reference_rows<DistributedConfig>("DistributedConfig", 29);
}

// The text starts with a newline, so every key line follows a "\n"; `with` relies on this to find
// a key at the start of its line.
const std::string kRequiredOnly = R"(
[cluster]
num_workers = 4
num_cpus_per_worker = 2
object_store_memory_gb = 8

[algorithm]
algorithm = "PPO"

[resources]
num_envs_per_worker = 1
rollout_fragment_length = 200
train_batch_size = 4000
sgd_minibatch_size = 128
num_sgd_iter = 10

[fault_tolerance]
max_retries = 3
checkpoint_interval_s = 600
checkpoint_dir = "/tmp/ck"
keep_checkpoints_num = 5
)";

// The required-only text with one line replaced (or, when `line` is not found, added to its table).
std::string with(std::string_view key, std::string_view line, std::string_view table = "") {
  std::string text = kRequiredOnly;
  // Anchoring on the newline and " = " matches a whole key at the start of a line, never a key
  // that only ends with the same letters.
  const size_t at = text.find("\n" + std::string(key) + " = ");
  if (at != std::string::npos) {
    const size_t end = text.find('\n', at + 1);
    // The replaced span runs from just after the newline up to the next newline, so only that
    // line's text changes.
    text.replace(at + 1, end - at - 1, line);
  } else {
    const size_t header = text.find("[" + std::string(table) + "]\n");
    // The offset skips "[", the table name, "]" and the newline, so the new line becomes the first
    // entry of that table.
    text.insert(header + table.size() + 3, std::string(line) + "\n");
  }
  return text;
}

TEST(DistributedConfig, RequiredKeysOnlyTakeTheDefaults) {
  const auto c = from_toml(kRequiredOnly);
  ASSERT_TRUE(c) << c.error().diagnostic();
  EXPECT_EQ(c->cluster.num_gpus_per_worker, 0.0);
  EXPECT_FALSE(c->cluster.cluster_address);
  EXPECT_EQ(c->cluster.object_store_memory_gb, 8.0);  // an integer where a float is wanted
  EXPECT_EQ(c->algorithm.framework, "torch");
  EXPECT_TRUE(c->algorithm.hparams.empty());
  EXPECT_FALSE(c->resources.lr_schedule);
  EXPECT_FALSE(c->fault_tolerance.checkpoint_at_end);
  EXPECT_FALSE(c->fault_tolerance.restore);
}

TEST(DistributedConfig, ValidationRulesInOrder) {
  // Two cases break two rules at once (num_workers with a bad algorithm, and an empty
  // checkpoint_dir with a zero interval) and expect the earlier rule's message. Their replace
  // offsets still hold because the edit made by with comes later in the text. NaN fails both "> 0"
  // and ">= 0", while -0.0 passes ">= 0". Algorithm names are matched case-sensitively.
  struct Case {
    std::string text;
    std::string expected;  // "" when valid
  } cases[] = {
      {with("num_workers", "num_workers = 0"), "num_workers must be > 0"},
      {with("algorithm", "algorithm = \"Nope\"", "algorithm").replace(kRequiredOnly.find("num_workers = 4"), 15, "num_workers = 0"),
       "num_workers must be > 0"},
      {with("num_cpus_per_worker", "num_cpus_per_worker = 0"), "num_cpus_per_worker must be > 0"},
      {with("object_store_memory_gb", "object_store_memory_gb = 0.0"), "object_store_memory_gb must be > 0"},
      {with("object_store_memory_gb", "object_store_memory_gb = nan"), "object_store_memory_gb must be > 0"},
      {with("object_store_memory_gb", "object_store_memory_gb = -nan"), "object_store_memory_gb must be > 0"},
      {with("num_gpus_per_worker", "num_gpus_per_worker = -1.0", "cluster"), "num_gpus_per_worker (-1) must be >= 0"},
      {with("num_gpus_per_worker", "num_gpus_per_worker = inf", "cluster"), "num_gpus_per_worker (inf) must be >= 0"},
      {with("num_gpus_per_worker", "num_gpus_per_worker = nan", "cluster"), "num_gpus_per_worker (NaN) must be >= 0"},
      {with("num_gpus_per_worker", "num_gpus_per_worker = -0.0", "cluster"), ""},
      {with("num_gpus_per_worker", "num_gpus_per_worker = 0.25", "cluster"), ""},
      {with("algorithm", "algorithm = \"ppo\""),
       R"(algorithm (ppo) must be one of ["PPO", "SAC", "DQN", "IMPALA", "APE_X"])"},
      {with("algorithm", "algorithm = \"Impala\""),
       R"(algorithm (Impala) must be one of ["PPO", "SAC", "DQN", "IMPALA", "APE_X"])"},
      {with("algorithm", "algorithm = \"IMPALA\""), ""},
      {with("framework", "framework = \"pytorch\"", "algorithm"), "framework (pytorch) must be 'torch' or 'tensorflow'"},
      {with("framework", "framework = \"tensorflow\"", "algorithm"), ""},
      {with("num_envs_per_worker", "num_envs_per_worker = 0"), "num_envs_per_worker must be > 0"},
      {with("rollout_fragment_length", "rollout_fragment_length = 0"), "rollout_fragment_length must be > 0"},
      {with("train_batch_size", "train_batch_size = 0"), "train_batch_size must be > 0"},
      {with("sgd_minibatch_size", "sgd_minibatch_size = 4000"), ""},
      {with("sgd_minibatch_size", "sgd_minibatch_size = 4001"), "sgd_minibatch_size (4001) must be in (0, train_batch_size=4000]"},
      {with("sgd_minibatch_size", "sgd_minibatch_size = 0"), "sgd_minibatch_size (0) must be in (0, train_batch_size=4000]"},
      {with("num_sgd_iter", "num_sgd_iter = 0"), "num_sgd_iter must be > 0"},
      {with("checkpoint_interval_s", "checkpoint_interval_s = 0"), "checkpoint_interval_s must be > 0"},
      {with("checkpoint_dir", "checkpoint_dir = \"\""), "checkpoint_dir must not be empty"},
      {with("checkpoint_dir", "checkpoint_dir = \"\"").replace(kRequiredOnly.find("checkpoint_interval_s = 600"), 27,
                                                                 "checkpoint_interval_s = 0"),
       "checkpoint_interval_s must be > 0"},
  };
  for (const Case& c : cases) {
    const auto result = from_toml(c.text);
    if (c.expected.empty()) {
      // A valid case that fails prints the full diagnostic to show why.
      EXPECT_TRUE(result) << c.text << (result ? "" : result.error().diagnostic());
    } else {
      ASSERT_FALSE(result) << c.text;
      // The expected value is a Validation-kind error built from the message text.
      EXPECT_EQ(result.error(), DistributedError::validation(c.expected)) << c.text;
    }
  }
}

TEST(DistributedConfig, TomlReaderErrors) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {kRequiredOnly.substr(0, kRequiredOnly.find("[fault_tolerance]")), "missing field `fault_tolerance`"},
      {with("num_workers", "num_workers = 4.0"), "invalid type: floating point `4.0`, expected u64"},
      {with("num_workers", "num_workers = -1"), "invalid value: integer `-1`, expected u64"},
      {with("checkpoint_at_end", "checkpoint_at_end = \"true\"", "fault_tolerance"),
       "invalid type: string \"true\", expected a boolean"},
      {with("lr_schedule", "lr_schedule = [[0, 0.001], [1000]]", "resources"), "invalid length 1, expected a tuple of size 2"},
      {with("lr_schedule", "lr_schedule = [[0.5, 0.001]]", "resources"), "invalid type: floating point `0.5`, expected u64"},
      {with("hparams", "hparams = [1, 2]", "algorithm"), "invalid type: sequence, expected a map"},
      {"[cluster]\nnum_workers = = 4\n", "__syntax__"},
      {"[cluster]\nnum_workers = 4\nnum_workers = 5\n", "__syntax__"},  // TOML refuses a repeated key itself
  };
  for (const Case& c : cases) {
    const auto result = from_toml(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().kind, DistributedError::Kind::Toml) << c.text;
    // Syntax errors come from the TOML parser itself, so only the position suffix is checked, not
    // the exact wording.
    if (c.expected == "__syntax__") EXPECT_NE(result.error().text.find(" at line "), std::string::npos) << result.error().text;
    else EXPECT_EQ(result.error().text, c.expected) << c.text;
  }
  // The second line holds the error, so lines are counted from 1.
  const std::string syntax = from_toml("a = 1\nb = = 2\n").error().text;
  EXPECT_NE(syntax.find(" at line 2 column "), std::string::npos) << syntax;
}

TEST(DistributedConfig, TomlKeepsHparamsOfAnyKindAndDatesAsText) {
  // The inline table mixes a float, an array, a bare date and a string; the date is expected back
  // as plain text.
  const auto c = from_toml(with("hparams", "hparams = { gamma = 0.99, layers = [64, 64], when = 1979-05-27, name = \"adam\" }",
                                "algorithm") +
                           "\n");
  ASSERT_TRUE(c) << c.error().diagnostic();
  const auto& h = c->algorithm.hparams;
  ASSERT_NE(h.find("when"), nullptr);
  EXPECT_EQ(*h.find("when"), json::Value("1979-05-27"));
  EXPECT_EQ(*h.find("gamma"), json::Value(0.99));
  EXPECT_EQ(*h.find("layers"), json::Value(json::Array{json::Value(64), json::Value(64)}));
}

TEST(DistributedConfig, TomlAndJsonGiveTheSameRecord) {
  // 1e-05 in the TOML text is expected to appear as 1e-5 in the JSON.
  const std::string full = with("lr_schedule", "lr_schedule = [[0, 0.001], [100000, 1e-05]]", "resources");
  const auto from_t = from_toml(full);
  ASSERT_TRUE(from_t);
  const std::string json_text = json::to_json(*from_t);
  const auto from_j = read_config_json(json_text);
  ASSERT_TRUE(from_j) << from_j.error().message();
  // Writing the JSON-read record again must give the same text, so both readers build the same
  // record.
  EXPECT_EQ(json::to_json(*from_j), json_text);
  EXPECT_NE(json_text.find(R"("lr_schedule":[[0,0.001],[100000,1e-5]])"), std::string::npos) << json_text;
}

TEST(DistributedConfig, ToTomlReadsBackTheSameConfiguration) {
  // The hparams include a quoted key with an escaped quote, a nested table and an infinite float,
  // which to_toml must all write back in readable form.
  const std::string text = with("hparams",
                                "hparams = { gamma = 0.99, \"odd key\" = \"a\\\"b\", nested = { x = [1, -2] }, r = inf }",
                                "algorithm");
  auto original = from_toml(with("cluster_address", "cluster_address = \"ray://head:10001\"", "cluster"));
  ASSERT_TRUE(original);
  auto with_hparams = from_toml(text);
  ASSERT_TRUE(with_hparams) << with_hparams.error().diagnostic();
  // lr_schedule is set directly on the record, so to_toml must write a schedule that the text
  // never contained.
  with_hparams->resources.lr_schedule = std::vector<LrPoint>{{0, 0.001}, {10, 0.5}};
  for (const DistributedConfig& c : {*original, *with_hparams}) {
    const auto written = to_toml(c);
    ASSERT_TRUE(written) << written.error();
    const auto back = from_toml(*written);
    ASSERT_TRUE(back) << *written << back.error().diagnostic();
    // The two records are compared through their JSON text rather than field by field.
    EXPECT_EQ(json::to_json(*back), json::to_json(c)) << *written;
  }
  DistributedConfig with_null = *original;
  // A null hparam must make to_toml fail, since TOML has no null; the error names the full dotted
  // path.
  with_null.algorithm.hparams.insert_or_assign("eps", json::Value(nullptr));
  const auto refused = to_toml(with_null);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "algorithm.hparams.eps is null, which TOML cannot write");
}

TEST(DistributedConfig, UnknownKeysAreReportedWithTheirLines) {
  std::vector<json::IgnoredKey> ignored;
  // The misspelled key does not stop reading; it is reported in the ignored list instead.
  const auto c = from_toml(with("train_batch_sizee", "train_batch_sizee = 5", "resources"), &ignored);
  ASSERT_TRUE(c);
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].path, "resources.train_batch_sizee");
  EXPECT_EQ(ignored[0].line, 11u);
  std::vector<json::IgnoredKey> from_json;
  ASSERT_TRUE(read_config_json(json::to_json(*c), &from_json));
  // JSON written from the record holds only known keys, so nothing is reported.
  EXPECT_TRUE(from_json.empty());
}

// Creates a uniquely named directory under the system temp directory; mkdtemp fills in the XXXXXX
// of the writable pattern buffer. The destructor removes the directory and everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vesk-dist-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(std::string_view name, std::string_view content) const {
    const std::string p = (path_ / name).string();
    // The temporary stream is closed at the end of this statement, so the file is fully written
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(DistributedConfig, FileProblemsAreIoErrors) {
  TempDir dir;
  const std::string good = dir.file("good.toml", kRequiredOnly);
  ASSERT_TRUE(from_toml_file(good));
  // The NUL case appends a NUL byte and an "x" to a valid path; the two-argument string
  // constructor keeps the embedded NUL.
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {dir.path() + "/missing.toml", "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)"},
      {good + std::string("\0x", 2), "path contains a NUL byte"},
      {dir.file("latin1.toml", "[cluster]\nname = \"caf\xe9\"\n"), "stream did not contain valid UTF-8"},
      {dir.file("surrogate.toml", "a = \"\xed\xa0\x80\"\n"), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto result = from_toml_file(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), DistributedError::io(c.text)) << c.path;
  }
  // An empty file is read and parsed without trouble, so it fails as a Toml error on the first
  // missing table, not as an Io error.
  const auto empty = from_toml_file(dir.file("empty.toml", ""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), DistributedError::toml("missing field `cluster`"));
}

TEST(DistributedError, DiagnosticFormEscapes) {
  // The diagnostic form is the kind name followed by the text, quoted and escaped, in parentheses.
  EXPECT_EQ(DistributedError::io("a \"b\"\\c\nd").diagnostic(), R"(Io("a \"b\"\\c\nd"))");
  EXPECT_EQ(DistributedError::validation("num_workers must be > 0").diagnostic(), R"(Validation("num_workers must be > 0"))");
  EXPECT_EQ(kind_name(DistributedError::Kind::ParamServer), "ParamServer");
}

}  // namespace
}  // namespace vesk::distributed
