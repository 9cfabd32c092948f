/*
 * Reads the bench's manifests and images, and scores what a decoder made of them. Each manifest
 * line becomes an entry whose image is loaded separately, and failed loads come back as an empty
 * image, not an exception. Results pass one at a time through a report, which prints a line at
 * once and tallies by category for the later summary. Escaping keeps a text containing tabs or
 * line breaks inside one field, both when reading the manifest and when printing. The nearest-rank
 * percentile serves the timing lines as well as the comparison of the two ways of reading.
 */
#include "bench_manifest.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace bench {

std::filesystem::path utf8_path(const std::string& s) {
    // Built from char8_t, the path is taken as UTF-8; from a plain std::string, Windows would use
    // the narrow code page.
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::vector<ManifestEntry> read_manifest(const std::filesystem::path& manifest) {
    std::ifstream in(manifest, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the manifest " + manifest.string());
    }
    std::vector<ManifestEntry> out;
    std::string line;
    while (std::getline(in, line)) {
        // The binary stream leaves the CR of a CRLF ending in place on every system; kept, it
        // would stick to the line's last field.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The blank test comes first, so front() never sees an empty line. Only a "#" in the first
        // column makes a comment; after a space it belongs to a path.
        if (line.find_first_not_of(" \t") == std::string::npos || line.front() == '#') {
            continue;
        }
        ManifestEntry e;
        const auto tab = line.find('\t');
        e.path = line.substr(0, tab);
        if (tab != std::string::npos) {
            const auto tab2 = line.find('\t', tab + 1);
            // Fields are split before unescaping, so an escaped tab within the text is not
            // mistaken for a separator. The category is the whole rest of the line, unescaped by
            // nothing.
            e.expected = unescape(line.substr(
                tab + 1, tab2 == std::string::npos ? std::string::npos : tab2 - tab - 1));
            if (tab2 != std::string::npos) {
                e.category = line.substr(tab2 + 1);
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

cv::Mat load_frame(const std::filesystem::path& manifest, const ManifestEntry& entry) {
    std::filesystem::path p = utf8_path(entry.path);
    if (p.is_relative()) {
        p = manifest.parent_path() / p;
    }
    return load_image(p);
}

cv::Mat load_image(const std::filesystem::path& p) {
    // Read the bytes ourselves: imread takes a narrow path, which fails for non-ASCII
    // names on Windows.
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        return {};
    }
    // Unsigned bytes: imdecode sees a vector<char> as signed, which some decoders
    // (WebP) refuse.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        return {};
    }
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};
    }
}

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to pair with and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[i + 1]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += text[i];
                // Skips the extra step below, so only the backslash is consumed and the next
                // character gets its own turn: \q stays \q.
                continue;
        }
        // Steps over the pair's second character. Without it, an escaped backslash followed by "t"
        // would go on to be read as a tab.
        ++i;
    }
    return out;
}

void binary_stdout() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    // Ten values at p = 95 give ceil(9.5) = 10, the largest; at p = 50 they give the 5th, with no
    // averaging. The clamp lifts the rank 0 of p = 0 to 1.
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

namespace {

std::string timing(const std::vector<double>& ms) {
    char out[96];
    std::snprintf(out, sizeof out, "median %.1f ms, p95 %.1f ms, max %.1f ms", percentile(ms, 50),
                  percentile(ms, 95), percentile(ms, 100));
    return out;
}

}  // namespace

// No text counts as neither read nor misread, so a frame without a code that is rightly left
// unread still raises only the frame count.
void Report::frame(const ManifestEntry& entry, const std::optional<std::string>& text, double ms) {
    char ms_text[32];
    std::snprintf(ms_text, sizeof ms_text, "%.3f", ms);
    std::cout << entry.path << '\t' << (text ? escape(*text) : std::string()) << '\t' << ms_text
              << '\n';
    auto it = std::find_if(by_category_.begin(), by_category_.end(),
                           [&](const auto& c) { return c.first == entry.category; });
    if (it == by_category_.end()) {
        by_category_.emplace_back(entry.category, Tally{});
        // Adding an element may move the vector's storage, so the iterator is taken afresh.
        it = std::prev(by_category_.end());
    }
    ++it->second.frames;
    if (text) {
        if (*text == entry.expected) {
            ++it->second.read;
        } else {
            ++it->second.misread;
            std::cerr << "MISREAD " << entry.path << ": \"" << escape(*text) << "\"\n";
        }
    }
    it->second.ms.push_back(ms);
    ms_.push_back(ms);
}

int Report::misreads() const {
    int n = 0;
    for (const auto& c : by_category_) {
        n += c.second.misread;
    }
    return n;
}

void Report::summary(const char* tool) const {
    int frames = 0;
    int read = 0;
    for (const auto& [name, t] : by_category_) {
        std::cerr << tool << ": " << (name.empty() ? "(none)" : name) << ": " << t.read << "/"
                  << t.frames << " read, " << t.misread << " misread; " << timing(t.ms) << "\n";
        frames += t.frames;
        read += t.read;
    }
    // The total's timing comes from all the times together, since percentiles of categories cannot
    // be combined.
    std::cerr << tool << ": total: " << read << "/" << frames << " read, " << misreads()
              << " misread; " << timing(ms_) << "\n";
}

std::vector<cv::Mat> load_sequence(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.is_regular_file()) {
            files.push_back(e.path());
        }
    }
    // Directory order is unspecified. Names compare as text, so "10.png" comes before "2.png"
    // unless numbers are zero-padded.
    std::sort(files.begin(), files.end());
    std::vector<cv::Mat> frames;
    for (const auto& f : files) {
        // The file's own path: taken as a manifest entry, a relative one would be put
        // behind its folder a second time.
        cv::Mat frame = load_image(f);
        if (!frame.empty()) {
            frames.push_back(std::move(frame));
        }
    }
    return frames;
}

WaysCompared compare_ways(const std::vector<SequenceReports>& sequences) {
    WaysCompared out;
    double latest_by = 0.0;
    for (const SequenceReports& s : sequences) {
        const Reports& multi = s.multi_frame;
        const Reports& single = s.single_frame;
        const std::string named = s.name + " (" + std::to_string(multi.at.size()) + "/" +
                                  std::to_string(multi.runs) + " against " +
                                  std::to_string(single.at.size()) + "/" +
                                  std::to_string(single.runs) + ")";
        // Exactly half the runs is not "mostly": 2 of 4 fails, 3 of 5 passes.
        if (single.mostly() && !multi.mostly()) {
            out.lost.push_back(named);
        } else if (multi.at.size() * single.runs < single.at.size() * multi.runs) {
            // Shares are compared by cross-multiplying, which needs no division by a run count:
            // 3/5 against 4/5 is 15 < 20. Such a sequence can still count in `both` below.
            out.fewer.push_back(named);
        }
        if (!single.mostly() || !multi.mostly()) {
            continue;
        }
        ++out.both;
        // Passing `mostly` needs at least one report, so neither median is the 0 of an empty list.
        // Medians 6 and 5 give 1, one frame later; equal medians count only in `both`.
        const double by = percentile(multi.at, 50) - percentile(single.at, 50);
        if (by > 0) {
            out.later.push_back(by);
            if (by > latest_by) {
                latest_by = by;
                out.latest = s.name;
            }
        } else if (by < 0) {
            ++out.earlier;
        }
    }
    return out;
}

}  // namespace bench
