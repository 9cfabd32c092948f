#pragma once
// The frame manifest shared by the decode bench tools: UTF-8, one frame per line,
// path<TAB>expected_text<TAB>category, the expected text escaped as escape() does; blank
// lines and lines starting with "#" are skipped; a relative path is taken from the
// manifest's folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace bench {

struct ManifestEntry {
    std::string path;      // byte for byte as written
    std::string expected;  // the code's text, unescaped; empty for a frame without a code
    std::string category;  // may be empty
};

// Throws std::runtime_error when the manifest cannot be read.
std::vector<ManifestEntry> read_manifest(const std::filesystem::path& manifest);

// The manifest's path argument as given on the command line (UTF-8 on every system).
std::filesystem::path utf8_path(const std::string& s);

// Loads the frame of `entry` as BGR; empty when it cannot be loaded.
cv::Mat load_frame(const std::filesystem::path& manifest, const ManifestEntry& entry);

// The image file at `file` as BGR; empty when it cannot be loaded.
cv::Mat load_image(const std::filesystem::path& file);

// The frames of a sequence folder: its regular files in name order, those that load as
// images, as BGR.
std::vector<cv::Mat> load_sequence(const std::filesystem::path& folder);

// Backslash, tab, line feed and carriage return escaped as \\, \t, \n, \r.
std::string escape(const std::string& text);
// The reverse of escape(); a backslash before any other character is kept as it is.
std::string unescape(const std::string& text);

// Standard output in binary mode, so a line ends with "\n" on every system.
void binary_stdout();

// Prints path<TAB>text<TAB>ms on standard output and a summary line per category on
// standard error at the end: frames read right, misreads (a text other than the
// expected one, or any text from a frame without a code), median and 95th percentile ms.
class Report {
public:
    void frame(const ManifestEntry& entry, const std::optional<std::string>& text, double ms);
    void summary(const char* tool) const;
    int misreads() const;

private:
    struct Tally {
        int frames = 0;
        int read = 0;
        int misread = 0;
        std::vector<double> ms;
    };
    std::vector<std::pair<std::string, Tally>> by_category_;
    std::vector<double> ms_;
};

// Nearest-rank percentile `p` (0..100) of `values`, in any order; 0 for none.
double percentile(std::vector<double> values, double p);

// The reports of one sequence over repeated runs of the capture loop, one way of reading:
// the 0-based frames at which the expected text was reported (runs that reported nothing
// or another text are left out) and how many runs there were.
struct Reports {
    std::vector<double> at;
    std::size_t runs = 0;
    // Reported in more than half of the runs.
    bool mostly() const { return 2 * at.size() > runs; }
};

struct SequenceReports {
    std::string name;
    Reports multi_frame;
    Reports single_frame;
};

// Multi-frame reading against one frame at a time, sequence by sequence.
struct WaysCompared {
    // Reported one frame at a time in most runs and with multi-frame in at most half.
    std::vector<std::string> lost;
    // Otherwise reported in fewer runs with multi-frame.
    std::vector<std::string> fewer;
    // Reported in most runs both ways; of those, by how many frames the median frame of
    // multi-frame's reports comes after one frame at a time's, where it does.
    int both = 0;
    std::vector<double> later;
    int earlier = 0;
    std::string latest;  // the sequence reported latest, empty when none is later
};

WaysCompared compare_ways(const std::vector<SequenceReports>& sequences);

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
