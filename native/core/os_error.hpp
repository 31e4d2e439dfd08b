#pragma once
// Operating-system errors as users see them: "<the system's text> (os error N)".
#include <string>

namespace vesk {

// The text for errno value `code`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The same for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace vesk
