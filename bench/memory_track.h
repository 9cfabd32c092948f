#pragma once
// The station process's resident memory through a run, as the soak and the day program
// report it: samples taken at any times, then the figures at the start, at each tenth of
// the run, at the end, the highest and the median.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace rig {

class MemoryTrack {
public:
    // One sample: seconds since the run began, resident memory in KiB (negative: unknown,
    // not kept).
    void add(double t_s, long rss_kib) {
        if (rss_kib >= 0) _samples.push_back({t_s, rss_kib});
    }

    bool empty() const { return _samples.empty(); }

    // The sample nearest `fraction` (0 to 1) of the way from the first to the last.
    long at_fraction(double fraction) const {
        const Sample* best = nullptr;
        const double t = first().t + fraction * (last().t - first().t);
        for (const Sample& s : _samples) {
            if (best == nullptr || std::abs(s.t - t) < std::abs(best->t - t)) best = &s;
        }
        return best->rss_kib;
    }

    long highest() const {
        long h = 0;
        for (const Sample& s : _samples) h = std::max(h, s.rss_kib);
        return h;
    }

    double median() const {
        std::vector<long> v;
        for (const Sample& s : _samples) v.push_back(s.rss_kib);
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 == 1
                   ? static_cast<double>(v[n / 2])
                   : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2.0;
    }

    // Lines like
    //   <title>: start 80.1, 10% 95.3, ..., 90% 97.0, end 96.2 MiB
    //   <title>: highest 99.0 MiB at 412 s, median 96.4 MiB, highest / median 1.03 (N samples)
    void print(const char* title) const {
        if (empty()) {
            std::printf("%s: no samples\n", title);
            return;
        }
        std::printf("%s: start %.1f", title, mib(first().rss_kib));
        for (int k = 1; k <= 9; ++k) std::printf(", %d%% %.1f", k * 10, mib(at_fraction(k / 10.0)));
        std::printf(", end %.1f MiB\n", mib(last().rss_kib));
        double at = first().t;
        for (const Sample& s : _samples) {
            if (s.rss_kib == highest()) {
                at = s.t;
                break;
            }
        }
        std::printf(
            "%s: highest %.1f MiB at %.0f s, median %.1f MiB, highest / median %.2f (%zu "
            "samples)\n",
            title, mib(highest()), at - first().t, median() / 1024.0,
            static_cast<double>(highest()) / median(), _samples.size());
    }

private:
    struct Sample {
        double t;
        long rss_kib;
    };
    static double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
    const Sample& first() const { return _samples.front(); }
    const Sample& last() const { return _samples.back(); }

    std::vector<Sample> _samples;
};

}  // namespace rig
