/*
 * Runs a child process, through setpriv when another account is asked for, and collects its
 * standard output and how it ended. run_program builds the argument vector, wires the child's
 * descriptors, spawns it, drains the pipe and only then reaps it; can_read reduces that to the
 * status of one cat.
 */
#include "common/other_account.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace testing_support {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

}  // namespace

bool can_switch_accounts() {
    std::error_code ec;
    return ::geteuid() == 0 && std::filesystem::exists(kSetpriv, ec);
}

RunOutput run_program(const std::optional<Account>& account, const std::vector<std::string>& argv,
                      unsigned umask_value) {
    std::vector<std::string> all;
    if (account) {
        std::string groups;
        for (const unsigned g : account->groups)
            groups += (groups.empty() ? "" : ",") + std::to_string(g);
        // For uid and gid 40103 without groups the child's command starts with setpriv
        // --reuid=40103 --regid=40103 --clear-groups --, and the "--" keeps argv from being read
        // as setpriv's options.
        all = {kSetpriv, "--reuid=" + std::to_string(account->uid),
               "--regid=" + std::to_string(account->gid),
               groups.empty() ? std::string("--clear-groups") : "--groups=" + groups, "--"};
    }
    all.insert(all.end(), argv.begin(), argv.end());
    // These pointers reach into `all`, so it must not change until the spawn has returned.
    std::vector<char*> args;
    for (auto& a : all) args.push_back(a.data());
    args.push_back(nullptr);

    RunOutput result;
    int out[2];
    if (::pipe(out) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The umask is inherited: set it around the spawn, which returns once the child runs.
    const mode_t old_mask = ::umask(static_cast<mode_t>(umask_value));
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::umask(old_mask);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // A failed spawn leaves no child to reap: status stays -1.
    if (rc != 0) {
        ::close(out[0]);
        return result;
    }
    // Read to the end before waiting: a child that fills the pipe would block, and waitpid with
    // it.
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit code 3 gives 3; death by signal 9 gives -9.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

bool can_read(const Account& account, const std::string& file) {
    return run_program(account, {"/bin/cat", file}).status == 0;
}

}  // namespace testing_support
