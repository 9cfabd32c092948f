#pragma once
// What the soak and day programs share around the station they drive: the process's own
// figures, and cameras that never open (every index but the fake one).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "scanner/frame_source.h"

namespace rig {

// Resident memory of this process, in KiB; -1 when unknown.
inline long vm_rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Entries of a folder such as /proc/self/task (threads) or /proc/self/fd (descriptors).
inline long entries_in(const char* dir) {
    std::error_code ec;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// A camera from the station's real capture module, asked for an index no machine has: it
// never opens, and the process then holds the module and what it brings as a station does
// once its camera discovery has run, with no camera of the machine running the bench
// touched.
inline std::unique_ptr<scanner::FrameSource> real_capture_module() {
    constexpr int NO_CAMERA = 63;
    return scanner::open_module_capture(STATION_BENCH_CAPTURE_MODULE, NO_CAMERA);
}

}  // namespace rig
