#pragma once
// Runs a program as another operating-system account, for tests of what a second
// operator (or a stranger) may do with the station's files. The tests run as root in CI,
// where permissions are not checked; the child is dropped to the given ids through
// setpriv, so the kernel checks them as it would for that operator.

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct Account {
    unsigned uid = 0;
    unsigned gid = 0;
    // Supplementary groups; none when empty.
    std::vector<unsigned> groups;
};

struct RunOutput {
    int status = -1;  // the exit status, or -signal
    std::string out;  // standard output
};

// True when this process may run others under any account (it is root and setpriv is
// there); tests that need a second account skip otherwise.
bool can_switch_accounts();

// Runs `argv` as `account`, its standard input empty, and waits for it; without an
// account, as this process. The child's file-mode creation mask is `umask_value`.
RunOutput run_program(const std::optional<Account>& account, const std::vector<std::string>& argv,
                      unsigned umask_value = 022);

// Whether `account` may open `file` for reading (the kernel decides: the file is read
// by a child running as that account).
bool can_read(const Account& account, const std::string& file);

}  // namespace testing_support
