/*
 * Tests LocalTracker, which makes a run directory under a base directory and writes params.json,
 * metrics.jsonl and status.json there. `log_param` rewrites params.json each time. `log_metric`
 * only buffers; `flush` appends the buffer to metrics.jsonl, and `finish` flushes before writing
 * status.json. The support helpers give a fixed clock, temporary directories, a file-size limit
 * that makes writes fail part way, and log capture. The tests check that a failed write leaves
 * files and buffer as they were, and that run ids stay unique within one second. They also cover
 * permissions, dropping and forking, working-directory changes and sharing across threads.
 */
#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support.hpp"
#include "tracker/local_tracker.hpp"

namespace vesk::tracker {
namespace {

using namespace testing;

// A failed create is recorded as a nonfatal failure with its diagnostic and yields null, so a
// later dereference shows where it started.
std::unique_ptr<LocalTracker> make(const std::string& base, WallClock clock = fixed_clock()) {
  auto t = LocalTracker::create(base, std::move(clock));
  EXPECT_TRUE(t) << (t ? "" : t.error().diagnostic());
  return t ? std::move(*t) : nullptr;
}

// Success gives an empty string, so EXPECT_EQ against a message prints the diagnostic when they
// differ.
std::string failure(const Result& r) { return r ? "" : r.error().diagnostic(); }

// Steps of the entries in metrics.jsonl, each line read back as a whole entry.
std::vector<uint64_t> steps_in(const std::string& metrics_path) {
  std::vector<uint64_t> steps;
  for (const std::string& line : lines_of(metrics_path)) {
    auto entry = metric_entry_from_json(line);
    EXPECT_TRUE(entry) << line;
    if (entry) steps.push_back(entry->step);
  }
  return steps;
}

std::vector<uint64_t> range(uint64_t n) {
  std::vector<uint64_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

TEST(LocalTracker, CreatesBaseAndRunDirectoryButNoFile) {
  TempDir dir;
  auto t = make(dir / "a/b/runs");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->run_id(), "run_20260109_074501");
  EXPECT_EQ(t->base_dir(), dir / "a/b/runs");
  EXPECT_EQ(t->run_dir(), dir / "a/b/runs/run_20260109_074501");
  EXPECT_TRUE(fs::is_directory(t->run_dir()));
  // Creating the tracker makes both directories with their parents but writes no file yet.
  EXPECT_EQ(entries_in(t->run_dir()), 0u);
}

TEST(LocalTracker, ParamsJsonHoldsEveryParameterOncePrettyPrinted) {
  TempDir dir;
  auto t = make(dir.path());
  ASSERT_TRUE(t->log_param("a", ParamValue{int64_t{1}}));
  ASSERT_TRUE(t->log_param("b", ParamValue{std::numeric_limits<double>::quiet_NaN()}));
  // The second "a" replaces the first, so the file holds each key once with its last value. A NaN
  // float is written as null, and each value is tagged with its type.
  ASSERT_TRUE(t->log_param("a", ParamValue{std::string("x")}));
  EXPECT_EQ(slurp(t->run_dir() + "/params.json"),
            "{\n  \"a\": {\n    \"String\": \"x\"\n  },\n  \"b\": {\n    \"Float\": null\n  }\n}");
}

TEST(LocalTracker, FlushAppendsTheBufferInOrderOnce) {
  TempDir dir;
  auto t = make(dir.path());
  const std::string metrics = t->run_dir() + "/metrics.jsonl";
  // A flush of an empty buffer still creates the file, empty.
  ASSERT_TRUE(t->flush());
  EXPECT_TRUE(fs::exists(metrics));
  EXPECT_EQ(fs::file_size(metrics), 0u);

  ASSERT_TRUE(t->log_metric("loss", 0.5, 0));
  ASSERT_TRUE(t->log_metric("loss", std::numeric_limits<double>::quiet_NaN(), 1));
  ASSERT_TRUE(t->log_metric("acc", 0.25, 2));
  EXPECT_EQ(lines_of(metrics).size(), 0u) << "nothing is written before a flush";
  ASSERT_TRUE(t->flush());
  // A repeated flush appends nothing: the buffer was emptied by the first.
  ASSERT_TRUE(t->flush());
  const auto lines = lines_of(metrics);
  ASSERT_EQ(lines.size(), 3u);
  // A NaN metric is written as null; the timestamp comes from the fixed clock.
  EXPECT_EQ(lines[1],
            R"({"key":"loss","value":{"Scalar":null},"step":1,)"
            R"("timestamp":{"secs_since_epoch":1767944701,"nanos_since_epoch":120000000}})");
  EXPECT_EQ(steps_in(metrics), range(3));
  EXPECT_EQ(slurp(metrics).back(), '\n');
}

TEST(LocalTracker, FinishFlushesAndWritesTheStatus) {
  TempDir dir;
  auto t = make(dir.path());
  ASSERT_TRUE(t->log_metric("m", 1.0, 0));
  ASSERT_TRUE(t->log_metric("m", 2.0, 1));
  // `finish` writes both buffered lines before writing the status.
  ASSERT_TRUE(t->finish(RunStatus::Failed));
  EXPECT_EQ(lines_of(t->run_dir() + "/metrics.jsonl").size(), 2u);
  EXPECT_EQ(slurp(t->run_dir() + "/status.json"), R"({"end_time":"2026-01-09T07:45:01.120+00:00","status":"FAILED"})");
  EXPECT_EQ(t->status(), RunStatus::Failed);
  // Still usable; finishing again rewrites the status.
  ASSERT_TRUE(t->log_metric("m", 3.0, 2));
  ASSERT_TRUE(t->finish(RunStatus::Finished));
  EXPECT_EQ(lines_of(t->run_dir() + "/metrics.jsonl").size(), 3u);
  EXPECT_NE(slurp(t->run_dir() + "/status.json").find("\"FINISHED\""), std::string::npos);
}

TEST(LocalTracker, FinishWhoseFlushFailsChangesNothing) {
  TempDir dir;
  auto t = make(dir.path());
  // A directory in the file's place makes opening it fail with error 21.
  fs::create_directory(t->run_dir() + "/metrics.jsonl");
  ASSERT_TRUE(t->log_metric("m", 1.0, 0));
  const Result r = t->finish(RunStatus::Finished);
  EXPECT_EQ(failure(r), R"j(Io("Is a directory (os error 21)"))j");
  // The failed flush stops `finish` before the status: it stays Running, the entry stays buffered
  // and no status.json exists.
  EXPECT_EQ(t->status(), RunStatus::Running);
  EXPECT_EQ(t->buffered(), 1u);
  EXPECT_FALSE(fs::exists(t->run_dir() + "/status.json"));
}

TEST(LocalTracker, FilesAndDirectoriesFollowTheUmask) {
  TempDir dir;
  // Umask 027 turns 0777 directories into 0750 and 0666 files into 0640. It is restored before any
  // assert so a failure cannot leak it.
  const mode_t old = ::umask(027);
  auto t = make(dir / "base");
  const Result logged = t->log_param("a", ParamValue{true});
  const Result flushed = t->flush();
  ::umask(old);
  ASSERT_TRUE(logged && flushed);
  auto mode = [](const std::string& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir / "base"), 0750u);
  EXPECT_EQ(mode(t->run_dir()), 0750u);
  EXPECT_EQ(mode(t->run_dir() + "/params.json"), 0640u);
  EXPECT_EQ(mode(t->run_dir() + "/metrics.jsonl"), 0640u);
}

TEST(LocalTracker, BaseDirThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  { std::ofstream(dir / "file") << "x"; }
  auto t = LocalTracker::create(dir / "file/sub", fixed_clock());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TrackerError::Kind::Io);
  EXPECT_TRUE(t.error().text.ends_with("(os error 20)")) << t.error().text;

  // A three-character name with a NUL inside must be refused whole.
  auto with_nul = LocalTracker::create(dir / std::string("x\0y", 3), fixed_clock());
  ASSERT_FALSE(with_nul);
  EXPECT_FALSE(fs::exists(dir / "x")) << "the path must not be cut at the NUL";
}

// Mend: two trackers of the same second shared one directory, and the second replaced the
// first one's params.json.
TEST(LocalTracker, TrackersOfTheSameSecondGetDirectoriesOfTheirOwn) {
  TempDir dir;
  auto first = make(dir.path());
  ASSERT_TRUE(first->log_param("who", ParamValue{std::string("first")}));
  auto second = make(dir.path());
  // The third clock is 500 ms later but in the same second, so it gets suffix _2.
  auto third = make(dir.path(), fixed_clock(fixed_instant(std::chrono::milliseconds(500))));
  EXPECT_EQ(first->run_id(), "run_20260109_074501");
  EXPECT_EQ(second->run_id(), "run_20260109_074501_1");
  EXPECT_EQ(third->run_id(), "run_20260109_074501_2");
  ASSERT_TRUE(second->log_param("who", ParamValue{std::string("second")}));
  ASSERT_TRUE(second->log_metric("m", 1.0, 0));
  ASSERT_TRUE(second->flush());
  EXPECT_NE(slurp(first->run_dir() + "/params.json").find("first"), std::string::npos);
  EXPECT_FALSE(fs::exists(first->run_dir() + "/metrics.jsonl"));
  // A name left by an earlier process is taken too, not reused.
  fs::remove_all(second->run_dir());
  EXPECT_EQ(make(dir.path())->run_id(), "run_20260109_074501_1");
}

// Mend: one timestamp before 1970 made every later flush fail for good.
TEST(LocalTracker, AClockBeforeTheEpochReadsAsTheEpoch) {
  TempDir dir;
  // The clock reads 90 seconds before the epoch. Both the run id and the entry timestamps come out
  // as the epoch itself.
  auto t = make(dir.path(), fixed_clock(std::chrono::system_clock::time_point(std::chrono::seconds(-90))));
  EXPECT_EQ(t->run_id(), "run_19700101_000000");
  ASSERT_TRUE(t->log_metric("m", 1.0, 4));
  ASSERT_TRUE(t->finish(RunStatus::Finished)) << "the flush must not fail";
  EXPECT_EQ(lines_of(t->run_dir() + "/metrics.jsonl"),
            std::vector<std::string>{R"({"key":"m","value":{"Scalar":1.0},"step":4,)"
                                     R"("timestamp":{"secs_since_epoch":0,"nanos_since_epoch":0}})"});
  EXPECT_EQ(slurp(t->run_dir() + "/status.json"), R"({"end_time":"1970-01-01T00:00:00+00:00","status":"FINISHED"})");
}

// Mend: a failed flush left the entries written before the failure in the file, and the next
// flush wrote them again.
TEST(LocalTracker, AFailedFlushLeavesTheFileAsItWasAndKeepsTheBuffer) {
  // Room for about thirty more lines, or for more than the first megabyte a flush hands over.
  for (const uintmax_t room : {4'000u, 1'200'000u}) {
    TempDir dir;
    auto t = make(dir.path());
    const std::string metrics = t->run_dir() + "/metrics.jsonl";
    for (uint64_t s = 0; s < 5; ++s) ASSERT_TRUE(t->log_metric("m", 1.0, s));
    ASSERT_TRUE(t->flush());
    const auto before = fs::file_size(metrics);
    for (uint64_t s = 5; s < 15'000; ++s) ASSERT_TRUE(t->log_metric("m", 1.0, s));
    {
      // The limit lets the append run past the old end by `room` bytes, then fails with error 27.
      // It lifts when the scope ends.
      FileSizeLimit limit(before + room);
      const Result r = t->flush();
      EXPECT_EQ(failure(r), R"j(Io("File too large (os error 27)"))j") << room;
      // An unchanged size means the part written before the failure was removed.
      EXPECT_EQ(fs::file_size(metrics), before) << room;
      // The 5 steps flushed before stay out of the buffer: 15000 - 5 = 14995.
      EXPECT_EQ(t->buffered(), 14'995u);
    }
    ASSERT_TRUE(t->flush());
    // After the retry, all 15000 steps appear once and in order.
    EXPECT_EQ(steps_in(metrics), range(15'000));
    EXPECT_EQ(t->buffered(), 0u);
  }
}

// Mend: params.json and status.json were rewritten in place, so a failure part way through
// left a truncated file.
TEST(LocalTracker, ParamsAndStatusAreReplacedWholeOrNotAtAll) {
  TempDir dir;
  auto t = make(dir.path());
  ASSERT_TRUE(t->log_param("a", ParamValue{int64_t{1}}));
  ASSERT_TRUE(t->finish(RunStatus::Finished));
  const std::string params = slurp(t->run_dir() + "/params.json");
  const std::string status = slurp(t->run_dir() + "/status.json");
  {
    FileSizeLimit limit(20);  // shorter than either file
    EXPECT_EQ(failure(t->log_param("b", ParamValue{std::string(1000, 'x')})), R"j(Io("File too large (os error 27)"))j");
    EXPECT_EQ(failure(t->finish(RunStatus::Killed)), R"j(Io("File too large (os error 27)"))j");
  }
  EXPECT_EQ(slurp(t->run_dir() + "/params.json"), params);
  EXPECT_EQ(slurp(t->run_dir() + "/status.json"), status);
  // The three are params, status and metrics; `finish`'s flush created the empty metrics file.
  EXPECT_EQ(entries_in(t->run_dir()), 3u) << "no temporary file is left behind";
  // Both were recorded in memory all the same.
  EXPECT_EQ(t->status(), RunStatus::Killed);
  // This rewrite includes "b", whose own write failed, so the file now has three keys.
  ASSERT_TRUE(t->log_param("c", ParamValue{false}));
  const json::Value written = parse_json(slurp(t->run_dir() + "/params.json"));
  ASSERT_TRUE(written.is_object());
  EXPECT_EQ(written.if_object()->size(), 3u);
}

// Mend: metrics not flushed were lost when the tracker was dropped.
TEST(LocalTracker, DroppingFlushesWhatIsBuffered) {
  TempDir dir;
  std::string run_dir;
  {
    auto t = make(dir.path());
    run_dir = t->run_dir();
    ASSERT_TRUE(t->log_metric("m", 1.0, 0));
    ASSERT_TRUE(t->flush());
    ASSERT_TRUE(t->log_metric("m", 1.0, 1));
    ASSERT_TRUE(t->log_metric("m", 1.0, 2));
  }
  // Step 0 came from the explicit flush; steps 1 and 2 were written when the tracker was dropped.
  EXPECT_EQ(steps_in(run_dir + "/metrics.jsonl"), range(3));
}

TEST(LocalTracker, DroppingWithNothingBufferedWritesNothing) {
  TempDir dir;
  std::string run_dir;
  { run_dir = make(dir.path())->run_dir(); }
  EXPECT_EQ(entries_in(run_dir), 0u);
}

TEST(LocalTracker, AFailedFlushOnDropIsLoggedNotThrown) {
  TempDir dir;
  LogCapture capture;
  std::string run_dir;
  {
    auto t = make(dir.path());
    run_dir = t->run_dir();
    fs::create_directory(run_dir + "/metrics.jsonl");
    ASSERT_TRUE(t->log_metric("m", 1.0, 0));
    ASSERT_TRUE(t->log_metric("m", 1.0, 1));
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "tracker");
  std::map<std::string, std::string> fields;
  for (const auto& f : records[0].fields) fields[f.key] = f.value;
  EXPECT_EQ(fields["run_dir"], run_dir);
  // The log reports how many buffered entries could not be written: the two logged metrics.
  EXPECT_EQ(fields["entries"], "2");
  EXPECT_EQ(fields["error"], R"j(Io("Is a directory (os error 21)"))j");
}

// A forked child holds a copy of the parent's buffer; writing it would duplicate the parent's lines.
TEST(LocalTracker, AForkedChildDoesNotFlushTheParentsBuffer) {
  TempDir dir;
  auto t = make(dir.path());
  const std::string metrics = t->run_dir() + "/metrics.jsonl";
  ASSERT_TRUE(t->log_metric("m", 1.0, 0));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops its copy of the tracker and exits through _exit, skipping static
    // destructors. It exits 1 if the copy wrote the file.
    t.reset();
    ::_exit(fs::exists(metrics) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child wrote the parent's buffer";
  // The parent's file is still absent after the child exits; only the parent's own drop writes
  // step 0.
  EXPECT_FALSE(fs::exists(metrics));
  t.reset();
  EXPECT_EQ(steps_in(metrics), range(1));
}

// Mend: a relative base directory moved with the working directory.
TEST(LocalTracker, ARelativeBaseDirStaysWhereTheTrackerWasMade) {
  TempDir dir;
  fs::create_directories(dir / "one");
  fs::create_directories(dir / "two");
  // The working directory is restored before any assert, so a failure does not move later tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "one");
  auto t = make("runs/x");
  fs::current_path(dir / "two");
  const Result logged = t ? t->log_param("a", ParamValue{int64_t{1}}) : Result{};
  const Result finished = t ? t->finish(RunStatus::Finished) : Result{};
  fs::current_path(cwd);
  ASSERT_TRUE(t);
  ASSERT_TRUE(logged && finished);
  // `base_dir` is reported as given, while `run_dir` is fixed under the directory current at
  // creation.
  EXPECT_EQ(t->base_dir(), "runs/x");
  EXPECT_EQ(t->run_dir(), dir / "one/runs/x/run_20260109_074501");
  EXPECT_TRUE(fs::exists(dir / "one/runs/x/run_20260109_074501/params.json"));
  EXPECT_TRUE(fs::exists(dir / "one/runs/x/run_20260109_074501/status.json"));
  EXPECT_FALSE(fs::exists(dir / "two/runs"));
}

TEST(LocalTracker, ThreadsSharingOneTrackerWriteEveryEntryOnce) {
  TempDir dir;
  // The real clock is used here; the test relies only on keys and steps, not on times.
  auto t = make(dir.path(), system_wall_clock());
  constexpr int kThreads = 4;
  constexpr uint64_t kEach = 1000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&t, i] {
      for (uint64_t s = 0; s < kEach; ++s) {
        (void)t->log_metric(std::to_string(i), 1.0, s);
        if (s % 97 == 0) {
          EXPECT_TRUE(t->flush());
        }
        if (s % 250 == 0) {
          EXPECT_TRUE(t->log_param(std::to_string(i), ParamValue{static_cast<int64_t>(s)}));
        }
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(t->finish(RunStatus::Finished));
  std::vector<std::vector<uint64_t>> per_thread(kThreads);
  for (const std::string& line : lines_of(t->run_dir() + "/metrics.jsonl")) {
    auto entry = metric_entry_from_json(line);
    ASSERT_TRUE(entry) << line;
    // The key is the thread index, and each thread's steps must appear in the order that thread
    // logged them.
    per_thread[std::stoi(entry->key)].push_back(entry->step);
  }
  for (const auto& steps : per_thread) EXPECT_EQ(steps, range(kEach));
  const json::Value params = parse_json(slurp(t->run_dir() + "/params.json"));
  ASSERT_TRUE(params.is_object());
  // Each thread relogs its own key, so the file ends with exactly one key per thread.
  EXPECT_EQ(params.if_object()->size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace vesk::tracker
