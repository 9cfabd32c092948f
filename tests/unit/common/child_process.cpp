/*
 * Runs a second program with pipes on its standard streams, once with the Windows API and once
 * with POSIX calls, behind the same class. The constructor creates the pipes, starts the program
 * and keeps only the parent's ends. A test then reads output, closes the input to signal its end,
 * and collects the exit status with wait(), which also forgets the process. Output should be
 * drained before wait(), because a child blocked on a full pipe never exits. The destructor ends
 * and reaps whatever is still running.
 */
#include "common/child_process.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "support/platform.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace fs = std::filesystem;

namespace testing_support {

#ifdef _WIN32

namespace {

// Chosen so that no test program ends with it by itself.
constexpr DWORD kKilledCode = 0xDEAD;

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so the run is counted first. For a\"b
        // the one backslash becomes three before the quote; in C:\dir it stays single.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

// Takes the bytes as UTF-8, so the result does not depend on the active code page.
std::wstring wide(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end())).wstring();
}

}  // namespace

const int Child::kKilled = static_cast<int>(kKilledCode);

struct Child::Impl {
    HANDLE process = nullptr;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
};

Child::Child(const std::string& program, const std::vector<std::string>& args) : impl_(new Impl) {
    const fs::path exe = platform::executable_path().parent_path() / fs::path(program).filename();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE child_in = nullptr;
    HANDLE child_out = nullptr;
    // Both ends are created inheritable, and the parent's ends lose that flag below. If the child
    // inherited the write end of its own input, closing stdin here would never give it an end of
    // file.
    if (!::CreatePipe(&child_in, &impl_->in, &inherit, 0)) return;
    if (!::CreatePipe(&impl_->out, &child_out, &inherit, 0)) return;
    ::SetHandleInformation(impl_->in, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(impl_->out, HANDLE_FLAG_INHERIT, 0);
    std::wstring line = quoted(exe.wstring());
    for (const std::string& a : args) line += L" " + quoted(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = child_in;
    si.hStdOutput = child_out;
    si.hStdError = child_out;
    PROCESS_INFORMATION pi{};
    // The command line is passed as writable memory because CreateProcessW may modify it.
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                         &pi)) {
        impl_->process = pi.hProcess;
        ::CloseHandle(pi.hThread);
    }
    ::CloseHandle(child_in);
    ::CloseHandle(child_out);
}

Child::~Child() {
    close_stdin();
    if (impl_->process != nullptr) {
        kill_now();
        wait();
    }
    if (impl_->out != nullptr) ::CloseHandle(impl_->out);
    delete impl_;
}

bool Child::started() const { return impl_->process != nullptr; }

// Blocks until a line end or the end of the output, and returns an empty string both for an empty
// line and at the end. Carriage returns are dropped, so tests see the same text as on POSIX.
std::string Child::read_line() {
    std::string line;
    char c;
    DWORD n = 0;
    while (::ReadFile(impl_->out, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
        if (c != '\r') line.push_back(c);
    }
    return line;
}

std::string Child::read_rest() {
    std::string text;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(impl_->out, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    return text;
}

void Child::close_stdin() {
    if (impl_->in != nullptr) ::CloseHandle(impl_->in);
    impl_->in = nullptr;
}

void Child::kill_now() {
    if (impl_->process != nullptr) ::TerminateProcess(impl_->process, kKilledCode);
}

int Child::wait() {
    if (impl_->process == nullptr) return -1;
    ::WaitForSingleObject(impl_->process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(impl_->process, &code);
    ::CloseHandle(impl_->process);
    // Forgetting the handle makes a second wait() return -1 and started() return false, and keeps
    // the destructor from using a closed handle.
    impl_->process = nullptr;
    return static_cast<int>(code);
}

#else

const int Child::kKilled = -SIGKILL;

struct Child::Impl {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

Child::Child(const std::string& program, const std::vector<std::string>& args) : impl_(new Impl) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child must not keep the parent's ends: holding the write end of its own input, it would
    // never see that input end.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The strings are gathered completely before any pointer is taken, since growing the vector
    // afterwards could move them. argv has to end with a null pointer.
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        impl_->pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    impl_->in = in[1];
    impl_->out = out[0];
}

Child::~Child() {
    close_stdin();
    if (impl_->pid > 0) {
        kill_now();
        wait();
    }
    if (impl_->out >= 0) ::close(impl_->out);
    delete impl_;
}

bool Child::started() const { return impl_->pid > 0; }

std::string Child::read_line() {
    std::string line;
    char c;
    while (::read(impl_->out, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

std::string Child::read_rest() {
    std::string text;
    char buf[4096];
    // read() returns 0 only once every write end is closed, which is why the constructor closes
    // the parent's copy of out[1].
    for (ssize_t n; (n = ::read(impl_->out, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

void Child::close_stdin() {
    if (impl_->in >= 0) ::close(impl_->in);
    impl_->in = -1;
}

void Child::kill_now() {
    if (impl_->pid > 0) ::kill(impl_->pid, SIGKILL);
}

int Child::wait() {
    if (impl_->pid <= 0) return -1;
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
    // Once reaped, the pid may be given to another process; clearing it keeps a later kill_now()
    // from hitting a stranger.
    impl_->pid = -1;
    // A normal exit gives 0 to 255 and a signal its negated number, so the two never overlap:
    // SIGKILL is 9 and gives -9, which equals kKilled.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

#endif

}  // namespace testing_support
