#pragma once
// One HTTP client per chat backend over libcurl: one easy handle driven through one multi handle,
// both reused for every request, so connections are kept and reused. Transfers are polled in short
// steps so that the caller can stop one (a signal) within a fraction of a second.
//
// Settings: no signals (CURLOPT_NOSIGNAL, threads are ours), no redirects followed, no
// "Expect: 100-continue" (libcurl would otherwise pause about a second before a body of 1 MiB or
// more), TLS verified against the system CA store, proxies from the environment (http_proxy,
// https_proxy, no_proxy), one timeout covering connecting, sending and receiving.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/error.hpp"

namespace vesk::llm {

struct HttpRequest {
  std::string_view url;
  std::string_view authorization;  // the whole header line, "Authorization: Bearer ..."
  std::string_view body;           // JSON
  std::chrono::milliseconds timeout;  // > 0; the whole request
};

struct HttpResponse {
  unsigned status = 0;
  std::optional<std::string> retry_after;  // the raw "retry-after" value, when sent
  // A 2xx body in full (at most kMaxSuccessBodyBytes); of other statuses only the first bytes
  // that a message can show.
  std::string body;
};

// Between polls of a transfer; returns false to abandon it.
using KeepGoing = std::function<bool()>;

class HttpClient {
 public:
  // Fails only when libcurl cannot make its handles (out of memory).
  static std::expected<std::unique_ptr<HttpClient>, std::string> create();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs the body. No response: Network (permanent when the request itself cannot be sent:
  // malformed URL, unsupported scheme); a 2xx body over the limit: Parse; `keep_going` said stop:
  // Interrupted. Not for concurrent use: the backend serialises its requests.
  std::expected<HttpResponse, LLMError> post(const HttpRequest& request, const KeepGoing& keep_going);

 private:
  HttpClient() = default;
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace vesk::llm
