/*
 * Tests ModelRegistry over LocalStorage. Each registration copies an artifact into the store at
 * name/1.0.patch/model.bin and records the version in a per-model registry.json index. The patch
 * counts up per model, and stages change only along the table that transition_allowed encodes. The
 * fixture writes two source files and a store inside a temporary directory and reads indexes
 * straight from disk with read_index_text. That lets tests compare what a registry holds with what
 * it persisted across reopened registries, broken indexes, bad names, clock edge cases and
 * concurrent threads.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/atomic_file.hpp"
#include "fixtures.hpp"
#include "registry/local_storage.hpp"
#include "registry/registry.hpp"

namespace vesk::registry {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class RegistryTest : public ::testing::Test {
 protected:
  using Clock = ModelRegistry::Clock;

  void SetUp() override {
    testing::write_file(dir / "abc", "abc");
    testing::write_file(dir / "other", "other bytes");
    // Artifacts land under dir/store, which store() builds paths into.
    storage = *LocalStorage::create(dir / "store");
  }
  // Defaults to the real system clock; a test passes another clock to control created_at. Returns
  // nullptr after a failed EXPECT.
  std::unique_ptr<ModelRegistry> open(Clock clock = &std::chrono::system_clock::now) {
    auto r = ModelRegistry::create(storage, clock);
    EXPECT_TRUE(r) << r.error().diagnostic();
    return r ? std::move(*r) : nullptr;
  }
  std::string store(std::string_view rest) const { return dir / ("store/" + std::string(rest)); }
  // Reads the index file directly, bypassing the registry, so tests see exactly what was
  // persisted.
  std::vector<ModelVersion> index_of(const std::string& name) const {
    auto text = read_whole_file(store(name + "/registry.json"));
    EXPECT_TRUE(text) << name;
    auto versions = text ? read_index_text(*text) : json::Read<std::vector<ModelVersion>>{};
    EXPECT_TRUE(versions) << versions.error().message();
    return versions ? *versions : std::vector<ModelVersion>{};
  }

  TempDir dir;
  std::shared_ptr<LocalStorage> storage;
};

// Every version in these tests has major 1 and minor 0; only the patch varies.
SemVer v(uint32_t patch) { return {1, 0, patch}; }

TEST_F(RegistryTest, VersionsCountUpPerModel) {
  auto r = open();
  // A new version starts in Staging and is unsigned. Its artifact size and SHA-256 come from the
  // source bytes, here three bytes and the fixture's known digest.
  auto first = r->register_("fraud", dir / "abc", "first");
  ASSERT_TRUE(first) << first.error().diagnostic();
  EXPECT_EQ(first->version, v(0));
  EXPECT_EQ(first->stage, ModelStage::Staging);
  EXPECT_EQ(first->storage_uri, "fraud/1.0.0/model.bin");
  EXPECT_EQ(first->artifact_size_bytes, 3u);
  EXPECT_EQ(first->artifact_hash, testing::kAbcSha256);
  EXPECT_EQ(first->metadata.description, "first");
  EXPECT_FALSE(first->signature.has_value());
  EXPECT_EQ(r->register_("fraud", dir / "abc", "")->version, v(1));
  EXPECT_EQ(r->register_("churn", dir / "abc", "")->version, v(0));
  // A failed upload still uses its number.
  EXPECT_EQ(r->register_("fraud", dir / "missing", "").error(),
            RegistryError::storage("No such file or directory (os error 2)"));
  // The failed upload took 1.0.2, so the next successful one is 1.0.3.
  EXPECT_EQ(r->register_("fraud", dir / "abc", "")->version, v(3));
  // Model names come back sorted.
  EXPECT_EQ(r->list_models(), (std::vector<std::string>{"churn", "fraud"}));
}

TEST_F(RegistryTest, StageRules) {
  auto r = open();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->register_("fraud", dir / "abc", ""));
  // A known model without a production version and an unknown model give different errors.
  EXPECT_EQ(r->get_production("fraud").error(), RegistryError::no_production_version("fraud"));
  EXPECT_EQ(r->get_production("nope").error(), RegistryError::model_not_found("nope"));
  EXPECT_EQ(r->promote_to_production("nope", v(0)).error(), RegistryError::model_not_found("nope"));
  EXPECT_EQ(r->promote_to_production("fraud", {2, 0, 0}).error(), RegistryError::version_not_found("fraud", "2.0.0"));

  // Promoting v(1) archives v(0). Promoting a version already in production is refused as
  // Production to Production.
  ASSERT_TRUE(r->promote_to_production("fraud", v(0)));
  auto second = r->promote_to_production("fraud", v(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->stage, ModelStage::Production);
  EXPECT_EQ(r->promote_to_production("fraud", v(1)).error(),
            RegistryError::invalid_transition(ModelStage::Production, ModelStage::Production));
  // An archived version may come back, archiving the one in production.
  ASSERT_TRUE(r->promote_to_production("fraud", v(0)));
  EXPECT_EQ(r->get_production("fraud")->version, v(0));
  // RolledBack allows no further change. The index ends with v(0) RolledBack, v(1) Archived by
  // v(0)'s return, and v(2) never promoted.
  ASSERT_TRUE(r->transition_stage("fraud", v(0), ModelStage::RolledBack));
  EXPECT_EQ(r->transition_stage("fraud", v(0), ModelStage::Staging).error(),
            RegistryError::invalid_transition(ModelStage::RolledBack, ModelStage::Staging));

  const std::vector<ModelVersion> index = index_of("fraud");
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].stage, ModelStage::RolledBack);
  EXPECT_EQ(index[1].stage, ModelStage::Archived);
  EXPECT_EQ(index[2].stage, ModelStage::Staging);
  EXPECT_EQ(index, *r->versions("fraud"));
  EXPECT_TRUE(fs::exists(store("nope")) == false);  // lookups of unknown models create nothing
}

TEST(StageTable, AllowedChanges) {
  using S = ModelStage;
  const S all[] = {S::Staging, S::Production, S::Archived, S::RolledBack};
  // Rows are the stage changed from and columns the stage changed to, in the order of all[]. No
  // stage may change to itself, and RolledBack may change to nothing.
  const bool allowed[4][4] = {
      {false, true, true, false},   // from Staging
      {false, false, true, true},   // from Production
      {true, true, false, false},   // from Archived
      {false, false, false, false}  // from RolledBack
  };
  for (int from = 0; from < 4; ++from)
    for (int to = 0; to < 4; ++to) EXPECT_EQ(transition_allowed(all[from], all[to]), allowed[from][to]) << from << to;
}

TEST_F(RegistryTest, ASecondRegistryContinuesWhereTheFirstStopped) {
  {
    auto r = open();
    ASSERT_TRUE(r->register_("fraud", dir / "abc", "a"));
    ASSERT_TRUE(r->register_("fraud", dir / "abc", "b"));
    ASSERT_TRUE(r->promote_to_production("fraud", v(1)));
    ASSERT_TRUE(r->register_("churn", dir / "abc", ""));
  }
  // A new registry on the same storage loads the indexes, so the model list, the production
  // version and the next number all carry over.
  auto again = open();
  EXPECT_EQ(again->list_models(), (std::vector<std::string>{"churn", "fraud"}));
  EXPECT_EQ(again->get_production("fraud")->version, v(1));
  auto third = again->register_("fraud", dir / "other", "c");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->version, v(2));
  // Nothing was written over: the first artifact still holds its bytes, the index all three.
  EXPECT_EQ(testing::slurp(store("fraud/1.0.0/model.bin")), "abc");
  const auto index = index_of("fraud");
  ASSERT_EQ(index.size(), 3u);
  EXPECT_EQ(index[0].metadata.description, "a");
  EXPECT_EQ(index[1].stage, ModelStage::Production);
}

// Numbering continues after the largest recorded patch even when nothing on disk shows that
// number taken any more: counting again from the largest patch itself would record it twice.
TEST_F(RegistryTest, NumberingStartsAfterTheLargestRecordedPatch) {
  {
    auto r = open();
    ASSERT_TRUE(r->register_("fraud", dir / "abc", ""));
    ASSERT_TRUE(r->register_("fraud", dir / "abc", ""));
  }
  // With 1.0.1's directory gone, only the index still shows that number, and the next registration
  // must still get 1.0.2.
  fs::remove_all(store("fraud/1.0.1"));
  auto r = open();
  auto third = r->register_("fraud", dir / "other", "");
  ASSERT_TRUE(third) << third.error().diagnostic();
  EXPECT_EQ(third->version, v(2));
  EXPECT_EQ(index_of("fraud").size(), 3u);
}

// Versions another registry records meanwhile are seen before a number is chosen.
TEST_F(RegistryTest, RegistrationsSeeWhatOtherRegistriesRecorded) {
  auto first = open();
  // Both registries are opened before anything is registered, so the second learns of the first's
  // versions only from the index on disk.
  auto second = open();
  ASSERT_TRUE(first->register_("fraud", dir / "abc", ""));
  ASSERT_TRUE(first->register_("fraud", dir / "abc", ""));
  ASSERT_TRUE(first->promote_to_production("fraud", v(1)));
  fs::remove_all(store("fraud/1.0.1"));  // so that only the index tells
  auto third = second->register_("fraud", dir / "other", "");
  ASSERT_TRUE(third) << third.error().diagnostic();
  EXPECT_EQ(third->version, v(2));
  // The second registry also sees the promotion made through the first.
  EXPECT_EQ(second->get_production("fraud")->version, v(1));
  EXPECT_EQ(second->list_models(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(index_of("fraud"), *second->versions("fraud"));
}

TEST_F(RegistryTest, AnIndexThatDoesNotReadIsRefusedAndKept) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  ModelVersion other;
  other.name = "churn";
  other.artifact_hash = std::string(64, '0');
  // A truncated text and a well-formed index whose entry names another model both make create fail
  // with index_corrupted, naming the path and the reason. The file is left unchanged.
  const Case cases[] = {
      {"[{\"name\": ", "EOF while parsing a value at line 1 column 10"},
      {index_text({other}), "version 0.0.0 names the model \"churn\", not \"fraud\""},
  };
  for (const Case& c : cases) {
    testing::write_file(store("fraud/registry.json"), c.text);
    auto r = ModelRegistry::create(storage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RegistryError::index_corrupted(store("fraud/registry.json") + ": " + std::string(c.message)));
    EXPECT_EQ(testing::slurp(store("fraud/registry.json")), c.text);
  }
}

TEST_F(RegistryTest, LoadingIgnoresTemporaryFilesAndDirectoriesWithoutAnIndex) {
  // Leftover temporary index files and a directory without an index are not models. The model.bin
  // written without any index entry is an orphan.
  testing::write_file(store(".registry.json.tmp.0123"), "[half");
  testing::write_file(store("fraud/.registry.json.tmp.4567"), "[half");
  testing::write_file(store("fraud/1.0.0/model.bin"), "orphan");  // stored, then a crash
  fs::create_directories(store("empty"));
  auto r = open();
  EXPECT_TRUE(r->list_models().empty());
  // The orphan's number is skipped and its bytes stay.
  EXPECT_EQ(r->register_("fraud", dir / "abc", "")->version, v(1));
  // The orphan's artifact is not overwritten by the new registration.
  EXPECT_EQ(testing::slurp(store("fraud/1.0.0/model.bin")), "orphan");
}

TEST_F(RegistryTest, ARegistryWithAnotherIndexDirectoryWritesOverNoArtifact) {
  auto here = open();
  ASSERT_TRUE(here->register_("fraud", dir / "abc", ""));
  // Indexes go to index2 while artifacts share the store. With no index of its own this registry
  // still chooses 1.0.1, because 1.0.0 is already taken in storage.
  auto elsewhere = ModelRegistry::with_persist_dir(storage, dir / "index2");
  ASSERT_TRUE(elsewhere);
  auto registered = (*elsewhere)->register_("fraud", dir / "other", "");
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->version, v(1));
  EXPECT_EQ(testing::slurp(store("fraud/1.0.0/model.bin")), "abc");
  EXPECT_TRUE(fs::exists(dir.path() / "index2/fraud/registry.json"));
}

TEST_F(RegistryTest, NamesAreOnePlainDirectoryNameCheckedBeforeTheDisk) {
  auto r = open();
  const auto before = testing::tree(dir.path());
  // Empty, dot and dot-dot, any slash or backslash, an absolute path and an embedded NUL are each
  // refused by all four calls with invalid_name. tree shows the disk unchanged afterwards, and a
  // leading dot alone is accepted.
  for (const std::string& name : {std::string(), std::string("."), std::string(".."), std::string("./a"), std::string("a/"),
                                 std::string("a//b"), std::string("../x"), std::string("/abs"), std::string("a\\b"),
                                 std::string("a\0b", 3)}) {
    const RegistryError want = RegistryError::invalid_name(name);
    EXPECT_EQ(r->register_(name, dir / "abc", "").error(), want) << name;
    EXPECT_EQ(r->promote_to_production(name, v(0)).error(), want) << name;
    EXPECT_EQ(r->get_production(name).error(), want) << name;
    EXPECT_EQ(r->verify(name, v(0)).error(), want) << name;
  }
  EXPECT_EQ(testing::tree(dir.path()), before);
  EXPECT_TRUE(r->register_(".hidden", dir / "abc", ""));
}

TEST_F(RegistryTest, NumbersDoNotWrapPastTheLargestPatch) {
  {
    auto r = open();
    ASSERT_TRUE(r->register_("fraud", dir / "abc", ""));
  }
  // An index whose last version has the largest patch there is.
  auto index = index_of("fraud");
  // 4294967295 is the largest uint32. The next patch would be 4294967296, so registration fails
  // with invalid_version and writes neither an artifact nor an index entry.
  index[0].version.patch = 4294967295u;
  ASSERT_TRUE(write_file_atomically(store("fraud/registry.json"), index_text(index)));
  auto r = open();
  EXPECT_EQ(r->register_("fraud", dir / "other", "").error(), RegistryError::invalid_version("1.0.4294967296"));
  EXPECT_EQ(testing::slurp(store("fraud/1.0.0/model.bin")), "abc");
  EXPECT_EQ(index_of("fraud").size(), 1u);
}

TEST_F(RegistryTest, AClockBeforeTheEpochDoesNotStopTheIndex) {
  // A clock one hour before the epoch yields created_at of zero seconds and zero nanoseconds
  // instead of a failure.
  auto r = open([] { return std::chrono::system_clock::time_point(std::chrono::hours(-1)); });
  auto registered = r->register_("fraud", dir / "abc", "");
  ASSERT_TRUE(registered) << registered.error().diagnostic();
  EXPECT_EQ(registered->metadata.created_at, (SystemTime{0, 0}));
  EXPECT_EQ(index_of("fraud").size(), 1u);
}

TEST_F(RegistryTest, VerifyReadsTheArtifactAgain) {
  auto r = open();
  ASSERT_TRUE(r->register_("fraud", dir / "other", ""));
  EXPECT_EQ(r->verify("fraud", v(0)), true);
  EXPECT_EQ(r->verify("fraud", v(7)).error(), RegistryError::version_not_found("fraud", "1.0.7"));
  std::string bytes = testing::slurp(store("fraud/1.0.0/model.bin"));
  // One flipped bit makes verify return false, while a missing artifact returns an error.
  bytes[4] ^= 0x01;
  testing::write_file(store("fraud/1.0.0/model.bin"), bytes);
  EXPECT_EQ(r->verify("fraud", v(0)), false);
  fs::remove(store("fraud/1.0.0/model.bin"));
  EXPECT_EQ(r->verify("fraud", v(0)).error(), RegistryError::artifact_not_found("fraud/1.0.0/model.bin"));
}

TEST_F(RegistryTest, IndexWriteFailureIsReportedAndTheVersionStaysKnown) {
  // The index directory would sit below a regular file, so it cannot be made; creation still
  // succeeds and only the index writes fail.
  auto r = ModelRegistry::with_persist_dir(storage, dir / "abc/below-a-file");
  ASSERT_TRUE(r);  // the directory could not be made: only the writes fail
  auto registered = (*r)->register_("fraud", dir / "abc", "");
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().kind, RegistryError::Kind::Io);
  // After the failed index write the version is still known in memory, and its artifact stays in
  // storage.
  EXPECT_EQ((*r)->list_models(), std::vector<std::string>{"fraud"});
  EXPECT_EQ(testing::slurp(store("fraud/1.0.0/model.bin")), "abc");
}

// Registrations and promotions from many threads: every change is made whole under the model's
// lock, so exactly one version ends in production and the index on disk equals what the
// registry holds.
TEST_F(RegistryTest, ConcurrentRegistrationsAndPromotions) {
  auto r = open();
  // Odd threads register fraud and even ones churn, so each model gets 4 × 6 = 24 registrations.
  constexpr int kThreads = 8, kEach = 6;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  const auto failed = [&](const RegistryError& e) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(e.diagnostic());
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto registered = r->register_(t % 2 ? "fraud" : "churn", dir / "abc", "");
        if (!registered) {
          failed(registered.error());
          continue;
        }
        // Promote the new version and an older one, racing with the other threads. The refusals
        // possible: what another thread has just promoted, or a number not yet recorded.
        const auto expected_refusal = [&](const RegistryError& e) {
          return e == RegistryError::invalid_transition(ModelStage::Production, ModelStage::Production) ||
                 e.kind == RegistryError::Kind::VersionNotFound;
        };
        auto promoted = r->promote_to_production(registered->name, registered->version);
        if (!promoted && !expected_refusal(promoted.error())) failed(promoted.error());
        auto older = r->promote_to_production(registered->name, v(static_cast<uint32_t>(i)));
        if (!older && !expected_refusal(older.error())) failed(older.error());
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Each model must hold 24 versions with exactly one in production, an on-disk index equal to the
  // one in memory, and no repeated patch.
  for (const std::string name : {"churn", "fraud"}) {
    const auto held = *r->versions(name);
    EXPECT_EQ(held.size(), size_t{kThreads / 2 * kEach});
    EXPECT_EQ(std::count_if(held.begin(), held.end(), [](const ModelVersion& m) { return m.stage == ModelStage::Production; }), 1);
    EXPECT_EQ(index_of(name), held);
    std::vector<uint32_t> patches;
    for (const auto& m : held) patches.push_back(m.version.patch);
    std::sort(patches.begin(), patches.end());
    // After sorting, adjacent_find finds any duplicate patch.
    EXPECT_EQ(std::adjacent_find(patches.begin(), patches.end()), patches.end());
  }
}

}  // namespace
}  // namespace vesk::registry
