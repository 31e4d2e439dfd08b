/*
 * Tests OpenAICompatBackend failure paths against Silent, a loopback listener that never answers,
 * so any request that is sent waits until a limit or hook stops it. The fixture points each
 * backend at that listener with a 1 ms initial backoff and forces direct connection. Each test
 * checks the error text or kind, that last_call holds one entry, and, through contacted, whether a
 * connection was made at all.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "llm/openai_compat.hpp"

namespace vesk::llm {
namespace {

// A socket that listens on 127.0.0.1 but never accepts: connections complete in the kernel's
// backlog, requests go unanswered.
class Silent {
 public:
  Silent() {
    // The zero-initialised address has port 0, so bind takes any free port, which getsockname then
    // reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Silent() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }
  // Whether anyone has connected so far.
  bool contacted() const {
    // The socket is non-blocking, so accept returns -1 at once on an empty backlog; it also
    // removes the connection it takes, so a later call reports only newer connections.
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) ::close(client);
    return client >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ChatBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever proxy the environment names, the loopback server is reached directly.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  }
  std::unique_ptr<OpenAICompatBackend> backend(OpenAICompatConfig c) {
    auto made = OpenAICompatBackend::create(std::move(c));
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
  }
  OpenAICompatConfig config() const {
    OpenAICompatConfig c;
    c.base_url = silent_.url();
    c.api_key = "sk-test";
    c.model = "m";
    // A 1 ms backoff keeps any retries short.
    c.initial_backoff = Millis(1);
    return c;
  }
  const std::vector<Message> ask_{{Role::User, "hi", std::nullopt, std::nullopt}};
  Silent silent_;
};

TEST_F(ChatBackend, AKeyThatWouldBreakTheHeaderIsNeverSent) {
  // The third key is built with an explicit length of 4 so that the embedded NUL is kept rather
  // than ending the string.
  for (const std::string& key : std::vector<std::string>{"sk-x\r\nX-Injected: yes", "sk-x\n", std::string("sk\0x", 4)}) {
    OpenAICompatConfig c = config();
    c.api_key = key;
    auto b = backend(std::move(c));
    auto r = b->complete(ask_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "network error: invalid header value: the api_key holds a line break or NUL");
    EXPECT_FALSE(r.error().retryable());
    EXPECT_EQ(b->last_call().size(), 1u);
  }
  // No connection at all shows that the key is refused before anything is sent.
  EXPECT_FALSE(silent_.contacted());
}

TEST_F(ChatBackend, ZeroTimeoutFailsAtOnceWithoutSending) {
  OpenAICompatConfig c = config();
  c.timeout = Seconds(0);
  auto b = backend(std::move(c));
  auto r = b->complete(ask_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "network error: operation timed out: timeout_secs is 0");
  EXPECT_EQ(b->last_call().size(), 1u);
  EXPECT_FALSE(silent_.contacted());
}

TEST_F(ChatBackend, TheDeadlineCutsTheLastAttempt) {
  OpenAICompatConfig c = config();
  c.timeout = Seconds(30);
  // The 30 s timeout would outlast the test, so only the 300 ms deadline can end the call, which
  // the elapsed bounds of 290 ms to 5 s confirm.
  c.deadline = Millis(300);
  auto b = backend(std::move(c));
  const auto started = MonotonicClock::now();
  auto r = b->complete(ask_);
  const auto elapsed = MonotonicClock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("network error: the call's deadline of 300 ms was reached (")) << r.error().display();
  EXPECT_EQ(b->last_call().size(), 1u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(ChatBackend, KeepGoingFalseAbandonsTheTransfer) {
  auto b = backend(config());
  int asked = 0;
  CallHooks hooks;
  // Returns true for the first two calls and false on the third, so exactly three calls are
  // expected before the Interrupted error, even though the server never replies.
  hooks.keep_going = [&] { return ++asked < 3; };
  const auto started = MonotonicClock::now();
  auto r = b->complete(ask_, hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LLMError::Kind::Interrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(MonotonicClock::now() - started, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vesk::llm
