#pragma once
// What the soak and day programs share around the station they drive: the process's own
// figures, and a camera that never opens (every index but the fake one).

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

class ClosedCamera : public scanner::FrameSource {
public:
    bool is_opened() const override { return false; }
    bool set(int, double) override { return false; }
    bool read(cv::Mat&) override { return false; }
    void release() override {}
};

}  // namespace rig
