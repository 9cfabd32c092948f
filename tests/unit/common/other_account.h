#pragma once
// Runs a program as another operating-system account, for tests of what a second
// operator (or a stranger) may do with the station's files. The tests run as root in CI,
// where permissions are not checked; the child is dropped to the given ids through
// setpriv, so the kernel checks them as it would for that operator.

#include <filesystem>
#include <functional>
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

// An export holds names, cédulas and e-mails: under each mask an operator's account may
// have, the file `make_export` writes (and names), in an exports folder that other
// accounts may enter, must be for the operators' group alone: mode 0660 and unreadable
// to a stranger. `app_dir` is the test's folder that holds the data folder. Needs
// can_switch_accounts().
void expect_export_for_the_group_alone(const std::filesystem::path& app_dir,
                                       const std::function<std::string()>& make_export);

}  // namespace testing_support
