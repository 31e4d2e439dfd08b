#include "core/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vesk {

std::string os_error_text(int code) {
  // strerror_r in its GNU form may return a static text instead of filling the buffer.
  char buffer[256] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* text = strerror_r(code, buffer, sizeof buffer);
#else
  const char* text = strerror_r(code, buffer, sizeof buffer) == 0 ? buffer : "Unknown error";
#endif
  return fmt::format("{} (os error {})", text, code);
}

std::string last_os_error_text() { return os_error_text(errno); }

}  // namespace vesk
