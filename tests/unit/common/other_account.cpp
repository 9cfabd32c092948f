#include "common/other_account.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config.h"
#include "support/platform.h"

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
        all = {kSetpriv, "--reuid=" + std::to_string(account->uid),
               "--regid=" + std::to_string(account->gid),
               groups.empty() ? std::string("--clear-groups") : "--groups=" + groups, "--"};
    }
    all.insert(all.end(), argv.begin(), argv.end());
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
    if (rc != 0) {
        ::close(out[0]);
        return result;
    }
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        result.out.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return result;
}

bool can_read(const Account& account, const std::string& file) {
    return run_program(account, {"/bin/cat", file}).status == 0;
}

void expect_export_for_the_group_alone(const std::filesystem::path& app_dir,
                                       const std::function<std::string()>& make_export) {
    namespace fs = std::filesystem;
    const Account stranger{40103, 40103, {}};
    fs::permissions(app_dir, fs::perms::all);
    for (const unsigned mask : {002u, 022u}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::remove_all(config::DATA_DIR);
        fs::create_directories(config::DATA_DIR / "exports");
        fs::permissions(config::DATA_DIR, fs::perms::all);
        fs::permissions(config::DATA_DIR / "exports", fs::perms::all);
        const mode_t old_mask = ::umask(static_cast<mode_t>(mask));
        platform::share_new_files_with_group();
        const std::string path = make_export();
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_FALSE(can_read(stranger, path));
    }
}

}  // namespace testing_support
