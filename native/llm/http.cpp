#include "llm/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "core/clock.hpp"
#include "llm/wire.hpp"

namespace vesk::llm {
namespace {

// How often a transfer in progress looks at `keep_going`.
constexpr auto kPollStep = std::chrono::milliseconds(50);
// Bytes of an error body kept beyond what a message shows, so that redacting before the cut
// still sees a secret that straddles it.
constexpr std::size_t kErrorBodyMargin = 4096;

// libcurl's global state is set up once per process, before any handle exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer receives.
struct Received {
  unsigned status = 0;
  std::optional<std::string> retry_after;
  std::string body;
  bool too_large = false;

  void reset() { *this = Received{}; }
  bool success() const { return status >= 200 && status < 300; }
};

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line starts a new response (an interim one, or one after a proxy's).
    received.reset();
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9' && i < space + 4; ++i)
        status = status * 10 + static_cast<unsigned>(line[i] - '0');
      received.status = status;
    }
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim_blanks(line.substr(0, colon)), "retry-after")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    received.retry_after = std::string(value);
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& received = *static_cast<Received*>(user);
  const size_t n = size * count;
  if (received.success()) {
    if (received.body.size() + n > kMaxSuccessBodyBytes) {
      received.too_large = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    received.body.append(data, n);
  } else if (received.status != 429) {
    // An error body is read to the end (the connection stays usable) but only its head is kept.
    const size_t room = kMaxErrorBodyBytes + kErrorBodyMargin;
    if (received.body.size() < room) received.body.append(data, std::min(n, room - received.body.size()));
  }
  return n;
}

long saturated_ms(std::chrono::milliseconds timeout) {
  return timeout.count() > LONG_MAX ? LONG_MAX : static_cast<long>(timeout.count());
}

// Failures that no second try can change: the request cannot even be formed.
bool permanent(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_BAD_FUNCTION_ARGUMENT ||
         code == CURLE_NOT_BUILT_IN;
}

}  // namespace

struct HttpClient::Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* fixed_headers = nullptr;  // Content-Type and the empty Expect
  char error[CURL_ERROR_SIZE] = {};
  Received received;

  ~Handles() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(fixed_headers);
  }
};

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create() {
  global_init();
  std::unique_ptr<HttpClient> client(new HttpClient);
  client->handles_ = std::make_unique<Handles>();
  Handles& h = *client->handles_;
  h.easy = curl_easy_init();
  h.multi = curl_multi_init();
  if (!h.easy || !h.multi) return std::unexpected(std::string("libcurl could not create its handles"));
  return client;
}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, LLMError> HttpClient::post(const HttpRequest& request, const KeepGoing& keep_going) {
  Handles& h = *handles_;
  CURL* easy = h.easy;
  curl_easy_reset(easy);  // keeps the connection cache (in the multi handle) and the DNS cache
  h.received.reset();
  h.error[0] = '\0';

  curl_slist* headers = nullptr;
  const std::string authorization(request.authorization);
  for (const char* line : {authorization.c_str(), "Content-Type: application/json", "Expect:"}) {
    curl_slist* next = curl_slist_append(headers, line);
    if (!next) {
      curl_slist_free_all(headers);
      return std::unexpected(LLMError::network("out of memory building the request headers"));
    }
    headers = next;
  }
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, curl_slist_free_all);
  const std::string url(request.url);

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, saturated_ms(request.timeout));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, saturated_ms(request.timeout));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, h.error);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &h.received);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &h.received);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);

  if (CURLMcode added = curl_multi_add_handle(h.multi, easy); added != CURLM_OK)
    return std::unexpected(LLMError::network(curl_multi_strerror(added)));
  // Detached on every way out (a throwing keep_going too), so the next request can attach again;
  // a transfer still running is abandoned there.
  const auto detach = [&](CURL* e) { curl_multi_remove_handle(h.multi, e); };
  const std::unique_ptr<CURL, decltype(detach)> attached(easy, detach);
  std::optional<CURLcode> done;
  std::optional<LLMError> failed;
  auto last_check = MonotonicClock::now();
  for (;;) {
    int running = 0;
    if (CURLMcode m = curl_multi_perform(h.multi, &running); m != CURLM_OK) {
      failed = LLMError::network(curl_multi_strerror(m));
      break;
    }
    if (running == 0) break;
    if (keep_going && MonotonicClock::now() - last_check >= kPollStep) {
      if (!keep_going()) {
        failed = LLMError::interrupted();
        break;
      }
      last_check = MonotonicClock::now();
    }
    if (CURLMcode m = curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(kPollStep.count()), nullptr); m != CURLM_OK) {
      failed = LLMError::network(curl_multi_strerror(m));
      break;
    }
  }
  if (!failed) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) done = msg->data.result;
  }
  if (failed) return std::unexpected(std::move(*failed));
  const CURLcode code = done.value_or(CURLE_GOT_NOTHING);

  if (h.received.too_large)
    return std::unexpected(LLMError::parse(fmt::format("decode: the response body exceeds {} MiB", kMaxSuccessBodyBytes >> 20)));
  if (code != CURLE_OK) {
    // The buffer says more (host, port, timings); libcurl leaves it empty for some failures.
    std::string text = h.error[0] ? std::string(h.error) : std::string(curl_easy_strerror(code));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    LLMError error = LLMError::network(std::move(text), permanent(code));
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    return std::unexpected(std::move(error));
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = status > 0 ? static_cast<unsigned>(status) : h.received.status;
  response.retry_after = std::move(h.received.retry_after);
  response.body = std::move(h.received.body);
  h.received.body.clear();
  h.received.body.shrink_to_fit();
  return response;
}

}  // namespace vesk::llm
