#pragma once
// A second process for tests, its standard input and output on pipes (standard error
// goes with the output): posix_spawn on POSIX, CreateProcessW on Windows.

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

class Child {
public:
    // Starts `program` with `args`. A program named by its path in the build tree is
    // looked for beside the running test on Windows, where the build tree's path is the
    // build machine's.
    Child(const std::string& program, const std::vector<std::string>& args);
    // Kills the child if it still runs, and waits for it.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const;
    std::string read_line();
    // Everything still to come, up to the end of the output.
    std::string read_rest();
    void close_stdin();
    // Ends the child at once, as a crash or a power cut would.
    void kill_now();
    // The exit status; kKilled when kill_now() ended it (-SIGKILL on POSIX).
    int wait();

    static const int kKilled;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace testing_support
