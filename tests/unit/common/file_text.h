#pragma once
// The station writes its text files with the platform's line ending; tests state the
// expected text with "\n" and compare against this form of it.

#include <string>
#include <string_view>

namespace testing_support {

inline std::string native_lines(std::string_view text) {
#ifdef _WIN32
    std::string out;
    for (const char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
#else
    return std::string(text);
#endif
}

}  // namespace testing_support
