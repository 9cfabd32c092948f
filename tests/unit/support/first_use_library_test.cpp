// Opening a library on first use: a function found passes calls on, and a library or a
// function that is missing is reported by name, every time it is asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "support/first_use_library.h"

namespace {

// The message of what `call` throws; empty when it throws nothing.
template <typename F>
std::string failure_of(F call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

TEST(FirstUseLibrary, PassesCallsToTheFunctionFound) {
    support::FirstUseLibrary libc("libc.so.6");
    auto* length = support::first_use_function<decltype(std::strlen)>(libc, "strlen");
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("estación"), std::strlen("estación"));
    // Asked again, the same function from the library opened once.
    EXPECT_EQ(support::first_use_function<decltype(std::strlen)>(libc, "strlen"), length);
}

TEST(FirstUseLibrary, NamesWhatIsMissing) {
    struct Case {
        const char* soname;
        const char* function;
        const char* named;
    };
    const Case cases[] = {
        {"libquira-does-not-exist.so.0", "strlen", "libquira-does-not-exist.so.0"},
        {"libc.so.6", "quira_no_such_function", "quira_no_such_function"},
    };
    for (const Case& c : cases) {
        support::FirstUseLibrary library(c.soname);
        // A failed opening is not tried again, and still reported at the second call.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string message = failure_of([&] { library.function(c.function); });
            EXPECT_NE(message.find(c.named), std::string::npos)
                << c.soname << " " << c.function << ": " << message;
        }
    }
}

}  // namespace
