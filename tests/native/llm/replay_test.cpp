/*
 * Tests the replay layer that wraps an OpenAI-compatible backend. In Replay mode it answers each
 * request from a JSON-lines file, looked up by the SHA-256 of the request body. In Record mode it
 * appends one line per finished call. The fixture gives every test its own temporary directory and
 * a real inner backend aimed at a local port, so request hashes match the ones the inner backend's
 * own request body produces. Tests write files by hand, then check the answers, errors, attempt
 * logs and the written lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "llm/replay.hpp"

namespace vesk::llm {
namespace {

namespace fs = std::filesystem;

class ReplayFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so concurrent test processes and separate
    // tests never share a directory; removing it first clears anything left by an earlier run.
    dir_ = fs::temp_directory_path() / ("vesk_llm_replay_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Uses EXPECT_TRUE rather than ASSERT_TRUE because the ASSERT macros only work in functions that
  // return void.
  std::unique_ptr<OpenAICompatBackend> inner() {
    OpenAICompatConfig c;
    c.base_url = "http://127.0.0.1:9";
    // A marker value: the recording test searches every written line for it to show that the key
    // is never recorded.
    c.api_key = "sk-never-written";
    c.model = "m";
    auto backend = OpenAICompatBackend::create(std::move(c));
    EXPECT_TRUE(backend);
    return std::move(*backend);
  }
  fs::path dir_;
};

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ReplayFile, AnswersFromTheFileInOrderThenRepeatsTheLast) {
  auto recorder = inner();
  const std::vector<Message> ask = {{Role::User, "hi", std::nullopt, std::nullopt}};
  // The hash comes from the inner backend's request body for exactly these messages and no tools,
  // so the file entries match what complete(ask) looks up.
  const std::string hash = sha256_hex(recorder->request_body(ask, {}));
  const fs::path path = dir_ / "calls.jsonl";
  {
    std::ofstream out(path);
    // Two entries share one hash. The successful one is served first; the 500 error comes next and
    // keeps being served. The blank line between them must be skipped by the reader.
    out << R"({"request_sha256":")" << hash
        << R"(","response":{"content":"one","tool_calls":null,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"finish_reason":"Stop"},"error":null,"attempts":[{"status":200,"wait_ms":0,"elapsed_ms":1.5,"error":null}]})"
        << "\n\n"
        << R"({"request_sha256":")" << hash
        << R"(","response":null,"error":{"kind":"Backend","text":"status 500 Internal Server Error: x","retry_after":null,"status":500,"permanent":false},"attempts":[]})"
        << "\n";
  }
  auto replay = ReplayBackend::create({ReplayMode::Replay, path.string()}, std::move(recorder));
  ASSERT_TRUE(replay) << replay.error();
  auto first = (*replay)->complete(ask);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content, "one");
  EXPECT_EQ(first->usage, (Usage{1, 2, 3}));
  ASSERT_EQ((*replay)->last_call().size(), 1u);
  // The attempt log of a replayed call comes from the entry's attempts array, so elapsed_ms is the
  // recorded 1.5 and not a measured time.
  EXPECT_EQ((*replay)->last_call()[0].elapsed_ms, 1.5);
  // Two calls past the last entry both get that entry again, which shows the last answer repeats
  // rather than running out.
  for (int i = 0; i < 2; ++i) {
    auto again = (*replay)->complete(ask);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "backend error: status 500 Internal Server Error: x");
  }
  const std::vector<Message> other = {{Role::User, "other", std::nullopt, std::nullopt}};
  // A request whose body hashes differently has no entry and gets a Replay-kind error whose
  // message starts with the lookup failure.
  auto miss = (*replay)->complete(other);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind, LLMError::Kind::Replay);
  EXPECT_TRUE(miss.error().display().starts_with("replay: no recorded answer for request ")) << miss.error().display();
}

TEST_F(ReplayFile, UnreadableFilesAreRefusedUpFront) {
  // The file is read when create runs, so a missing file fails creation itself, and the message
  // names the path.
  auto missing = ReplayBackend::create({ReplayMode::Replay, (dir_ / "absent.jsonl").string()}, inner());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("absent.jsonl"), std::string::npos);
  const fs::path bad = dir_ / "bad.jsonl";
  std::ofstream(bad) << "{\"request_sha256\": \"x\", \"attempts\": []}\n{oops\n";
  auto broken = ReplayBackend::create({ReplayMode::Replay, bad.string()}, inner());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line 1: neither a response nor an error"), std::string::npos) << broken.error();
}

TEST_F(ReplayFile, RecordingAppendsOneLinePerFinishedCallWithoutTheKey) {
  // The sub directory does not exist yet, so Record mode has to create parent directories before
  // it appends.
  const fs::path path = dir_ / "sub" / "calls.jsonl";
  auto recorder = ReplayBackend::create({ReplayMode::Record, path.string()}, inner());
  ASSERT_TRUE(recorder);
  CallHooks no_wait;
  // The sleep hook returns true at once, so the retries between failed attempts cost no real time.
  no_wait.sleep = [](Millis) { return true; };
  const std::vector<Message> ask = {{Role::User, "hi", std::nullopt, std::nullopt}};
  for (int i = 0; i < 2; ++i) EXPECT_FALSE((*recorder)->complete(ask, no_wait));  // nothing listens on port 9
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.find("sk-never-written"), std::string::npos);
    auto entry = json::from_text<ReplayEntry>(line);
    ASSERT_TRUE(entry) << entry.error().message();
    // Each line holds every attempt of its call, four here, and the call's final error of Network
    // kind.
    EXPECT_EQ(entry->attempts.size(), 4u);
    ASSERT_TRUE(entry->error);
    EXPECT_EQ(entry->error->kind, LLMError::Kind::Network);
  }
  // Both failed calls produced a line, so a call that ends in error still counts as finished and
  // is recorded.
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace vesk::llm
