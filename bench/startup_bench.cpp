// Start-up of the station beside a bare Qt window: both started in turn on one virtual
// display (an Xvfb of the bench's own), N pairs, each timed from the process start to its
// first top-level window being mapped. At that moment the bench reads the process's
// resident memory, its processor time (every thread's, user and system) and the shared
// objects it has mapped, then ends it. Prints each run, the medians and their ratios.
//
//     startup_bench --station EXE --bare EXE [--pairs N] [--assets DIR]
//
// The station is copied, with the modules beside it, into a folder of its own (as an
// installed station lies), with an empty data folder for every run, so each run shows
// the login form; --assets names the folder linked in as its assets (the logo). Pin it to
// one core (`taskset -c N startup_bench ...`): the display and both programs then share
// that core. Figures are for reading, not asserting; nothing here is run by ctest.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double map_ms = -1;
    double rss_mib = -1;
    double cpu_ms = -1;
    long shared_objects = -1;
};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "startup_bench: %s\n", why.c_str());
    std::exit(2);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& v) {
            return entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0;
        });
        if (!replaced) env_store.push_back(entry);
    }
    env_store.insert(env_store.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(null_fd);
    if (rc != 0) fail("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return static_cast<double>(std::strtol(line.c_str() + 6, nullptr, 10)) / 1024.0;
    }
    return -1;
}

// Time on a processor of every thread of the process so far, from the scheduler's
// accounts (nanoseconds; the clock ticks of /proc/PID/stat are too coarse here).
double cpu_ms(pid_t pid) {
    std::error_code ec;
    double ns = 0;
    bool any = false;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(t.path() / "schedstat");
        double on_cpu = 0;
        if (in >> on_cpu) {
            ns += on_cpu;
            any = true;
        }
    }
    return any ? ns / 1e6 : -1;
}

long shared_objects(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> files;
    for (std::string line; std::getline(in, line);) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) files.insert(path);
    }
    return static_cast<long>(files.size());
}

void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits for the first top-level window mapped on the display; false after `limit`.
bool wait_for_map(xcb_connection_t* x, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    pollfd p{xcb_get_file_descriptor(x), POLLIN, 0};
    for (;;) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(x)) {
            const bool mapped =
                (ev->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                reinterpret_cast<xcb_map_notify_event_t*>(ev)->override_redirect == 0;
            std::free(ev);
            if (mapped) return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return false;
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

void drain(xcb_connection_t* x) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(x)) std::free(ev);
}

Run run_once(xcb_connection_t* x, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
    drain(x);
    Run r;
    const auto t0 = Clock::now();
    const pid_t pid = spawn(args, env);
    if (wait_for_map(x, std::chrono::seconds(30))) {
        r.map_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        r.rss_mib = rss_mib(pid);
        r.cpu_ms = cpu_ms(pid);
        r.shared_objects = shared_objects(pid);
    }
    end(pid);
    // Let the server take the window down before the next program starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    drain(x);
    return r;
}

double median(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double d) { return d < 0; }), v.end());
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

template <typename F>
double median_of(const std::vector<Run>& runs, F field) {
    std::vector<double> v;
    for (const Run& r : runs) v.push_back(field(r));
    return median(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::string station, bare, assets;
    int pairs = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--station")
            station = argv[i + 1];
        else if (a == "--bare")
            bare = argv[i + 1];
        else if (a == "--pairs")
            pairs = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--assets")
            assets = argv[i + 1];
        else
            fail("unknown argument " + a);
    }
    if (station.empty() || bare.empty())
        fail("usage: startup_bench --station EXE --bare EXE [--pairs N] [--assets DIR]");

    // The station as an installed one lies: its executable and the modules beside it in
    // a folder of its own, outside any build tree.
    char tmpl[] = "/tmp/startup-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("no temporary folder");
    const fs::path work = tmpl;
    const fs::path app = work / "app";
    fs::create_directories(app);
    const fs::path station_src = fs::canonical(station);
    fs::copy_file(station_src, app / "quira-asistencia");
    for (const auto& e : fs::directory_iterator(station_src.parent_path())) {
        if (e.is_regular_file() && e.path().extension() == ".so")
            fs::copy_file(e.path(), app / e.path().filename());
    }
    if (!assets.empty()) fs::create_directory_symlink(fs::canonical(assets), app / "assets");
    const std::string station_exe = (app / "quira-asistencia").string();
    const std::string bare_exe = fs::canonical(bare).string();

    // A display of our own; -displayfd tells its number once it accepts connections.
    int fds[2];
    if (::pipe(fds) != 0) fail("no pipe");
    const pid_t xvfb = [&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const std::string fd = std::to_string(fds[1]);
        std::vector<std::string> args = {"Xvfb", "-displayfd",   fd,          "-screen",
                                         "0",    "1280x1024x24", "-nolisten", "tcp"};
        std::vector<char*> argv_x;
        for (auto& s : args) argv_x.push_back(s.data());
        argv_x.push_back(nullptr);
        pid_t pid = -1;
        const int null_fd = ::open("/dev/null", O_WRONLY);
        posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv_x.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(null_fd);
        if (rc != 0) fail("cannot start Xvfb (scripts/setup installs it)");
        return pid;
    }();
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) fail("Xvfb did not start");
    const std::string display = ":" + number;

    int screen_no = 0;
    xcb_connection_t* x = xcb_connect(display.c_str(), &screen_no);
    if (xcb_connection_has_error(x) != 0) fail("cannot reach the display " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    const std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb",
                                          "HOME=" + work.string()};
    const auto station_run = [&] {
        std::error_code ec;
        fs::remove_all(app / "data", ec);
        return run_once(x, {station_exe}, env);
    };
    const auto bare_run = [&] { return run_once(x, {bare_exe}, env); };

    // One run of each first, not counted: the page cache then holds both programs.
    station_run();
    bare_run();
    std::vector<Run> s_runs, b_runs;
    std::printf("%-5s %-8s %10s %10s %10s %8s\n", "pair", "program", "map ms", "rss MiB", "cpu ms",
                "objects");
    for (int i = 0; i < pairs; ++i) {
        // Alternating which one goes first cancels a drift of the machine.
        Run s, b;
        if (i % 2 == 0) {
            s = station_run();
            b = bare_run();
        } else {
            b = bare_run();
            s = station_run();
        }
        s_runs.push_back(s);
        b_runs.push_back(b);
        for (const auto& [name, r] : {std::pair{"station", s}, std::pair{"bare", b}}) {
            std::printf("%-5d %-8s %10.1f %10.1f %10.1f %8ld\n", i + 1, name, r.map_ms, r.rss_mib,
                        r.cpu_ms, r.shared_objects);
        }
    }
    const double s_map = median_of(s_runs, [](const Run& r) { return r.map_ms; });
    const double b_map = median_of(b_runs, [](const Run& r) { return r.map_ms; });
    const double s_rss = median_of(s_runs, [](const Run& r) { return r.rss_mib; });
    const double b_rss = median_of(b_runs, [](const Run& r) { return r.rss_mib; });
    const double s_cpu = median_of(s_runs, [](const Run& r) { return r.cpu_ms; });
    const double b_cpu = median_of(b_runs, [](const Run& r) { return r.cpu_ms; });
    const double s_obj =
        median_of(s_runs, [](const Run& r) { return static_cast<double>(r.shared_objects); });
    const double b_obj =
        median_of(b_runs, [](const Run& r) { return static_cast<double>(r.shared_objects); });
    std::printf("\nmedians of %d pairs   station    bare   ratio\n", pairs);
    std::printf("start -> window mapped  %7.1f ms %5.1f ms %5.2fx\n", s_map, b_map, s_map / b_map);
    std::printf("resident memory then    %7.1f MiB %5.1f MiB %5.2fx\n", s_rss, b_rss,
                s_rss / b_rss);
    std::printf("processor time then     %7.1f ms %5.1f ms %5.2fx\n", s_cpu, b_cpu, s_cpu / b_cpu);
    std::printf("shared objects mapped   %7.0f    %5.0f    %5.2fx\n", s_obj, b_obj, s_obj / b_obj);

    xcb_disconnect(x);
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    std::error_code ec;
    fs::remove_all(work, ec);
    return s_map > 0 && b_map > 0 ? 0 : 1;
}
