/*
 * Turns recorded outages and per-person timings into printable text tables. Each person is matched
 * to an outage by overlap in time, the waits are grouped by fault type, and each group is reduced
 * to a few order statistics. The first person served in each outage is picked once from everybody,
 * and that same set then drives two tables, one over all readings and one without the camera's.
 * All times must come from one clock, since they are compared and subtracted directly.
 */
#include "day_outage.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace day_outage {

const char* describe(FaultType type) {
    switch (type) {
        case FaultType::stop:
            return "server stopped";
        case FaultType::drop:
            return "connections dropped";
        case FaultType::stall:
            return "API stalls, probe answers";
        case FaultType::silent:
            return "server silent";
        case FaultType::packets:
            return "packets dropped";
        case FaultType::expire:
            return "tokens expire";
    }
    // Reached only by a value outside the enumerators; with no default case, a compiler can warn
    // when a new enumerator is not handled.
    return "?";
}

namespace {

std::string figures(std::vector<long long> ms) {
    if (ms.empty()) return "none";
    // The vector is taken by value, so sorting leaves the caller's order alone.
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) {
        // The index is truncated, so the figure is always a measured time, never an interpolation.
        // With 10 values, 0.5 * 9 = 4.5 gives index 4 and 0.95 * 9 = 8.55 gives index 8.
        return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))];
    };
    char buf[96];
    std::snprintf(buf, sizeof buf, "%lld / %lld / %lld ms (%zu)", at(0.5), at(0.95), ms.back(),
                  ms.size());
    return buf;
}

std::string row(const std::string& what, const std::string& value) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "%-46s %s", what.c_str(), value.c_str());
    return buf;
}

}  // namespace

namespace {

// The outage a person waited in: under way, or begun, while the person waited.
std::optional<std::size_t> outage_of(const std::vector<Window>& outages, const PersonTime& p) {
    for (std::size_t k = 0; k < outages.size(); ++k) {
        // With an outage from 1000 to 5000, a reading at 900 shown at 1200 matches, while one read
        // at exactly 5000 does not. If a wait spans several outages, the first in the vector gets
        // it.
        if (p.read_ms < outages[k].to_ms && p.shown_ms >= outages[k].from_ms) return k;
    }
    return std::nullopt;
}

// `firsts`: the actions of the first person of each outage, among everybody.
std::vector<std::string> lines_for(const std::vector<Window>& outages,
                                   const std::vector<PersonTime>& people,
                                   const std::set<int>& firsts) {
    std::vector<long long> online;
    std::vector<long long> during;
    std::map<FaultType, std::vector<long long>> first_of;
    std::map<FaultType, std::vector<long long>> rest_of;
    std::map<FaultType, std::vector<long long>> failed_of;
    for (const PersonTime& p : people) {
        const long long took = p.shown_ms - p.read_ms;
        const std::optional<std::size_t> in = outage_of(outages, p);
        if (!in) {
            online.push_back(took);
            continue;
        }
        during.push_back(took);
        const FaultType type = outages[*in].type;
        // Failures stay in the total above but out of the first and other rows, because their time
        // ends at giving up, not at a panel.
        if (p.failed) {
            failed_of[type].push_back(took);
            continue;
        }
        if (firsts.count(p.action)) {
            first_of[type].push_back(took);
        } else {
            rest_of[type].push_back(took);
        }
    }
    std::vector<std::string> lines;
    lines.push_back(row("reading to panel, median / 95th / longest", ""));
    lines.push_back(row("  online", figures(online)));
    lines.push_back(row("  during outages, every person", figures(during)));
    // This list fixes the row order; a type missing from it still counts in the total but gets no
    // rows.
    for (FaultType type : {FaultType::stop, FaultType::drop, FaultType::stall, FaultType::silent,
                           FaultType::packets}) {
        if (!first_of.count(type) && !rest_of.count(type) && !failed_of.count(type)) continue;
        lines.push_back(row(std::string("  ") + describe(type) + ": first of an outage",
                            figures(first_of[type])));
        lines.push_back(
            row(std::string("  ") + describe(type) + ": the others", figures(rest_of[type])));
        if (failed_of.count(type))
            lines.push_back(row(std::string("  ") + describe(type) + ": no panel (waited)",
                                figures(failed_of[type])));
    }
    // Back online: readings outside every outage that were still kept offline, each
    // measured from the end of the outage before it.
    long long lag = 0;
    int late = 0;
    for (const PersonTime& p : people) {
        if (!p.local || p.failed) continue;
        std::optional<long long> ended;
        for (const Window& w : outages) {
            // Keeps the latest end not after the reading, whatever the order of the outages: with
            // ends at 5000 and 9000, a reading at 9400 lags by 400.
            if (w.to_ms <= p.read_ms) ended = std::max(ended.value_or(w.to_ms), w.to_ms);
        }
        if (outage_of(outages, p) || !ended) continue;
        ++late;
        lag = std::max(lag, p.read_ms - *ended);
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d readings, the latest %lld ms after", late, lag);
    lines.push_back(row("kept offline after the server answered again", buf));
    return lines;
}

}  // namespace

std::vector<std::string> person_time_lines(const std::vector<Window>& outages,
                                           const std::vector<PersonTime>& people) {
    std::vector<PersonTime> sorted = people;
    std::sort(sorted.begin(), sorted.end(),
              [](const PersonTime& a, const PersonTime& b) { return a.read_ms < b.read_ms; });
    std::set<int> firsts;
    std::vector<bool> seen(outages.size(), false);
    for (const PersonTime& p : sorted) {
        const auto in = outage_of(outages, p);
        // A failed person does not use up the outage's first place; it passes to the next one who
        // got a panel.
        if (in && !p.failed && !seen[*in]) {
            seen[*in] = true;
            // People are recognised later by this number alone, so it has to be unique among them.
            firsts.insert(p.action);
        }
    }
    std::vector<std::string> lines;
    std::vector<PersonTime> typed;
    for (const PersonTime& p : people) {
        if (!p.camera) typed.push_back(p);
    }
    lines.push_back("every reading (camera included):");
    for (std::string& l : lines_for(outages, people, firsts)) lines.push_back(std::move(l));
    lines.push_back("reader and typed cédula (no decoding in the time):");
    // If the camera served an outage's first person, nobody here takes that place, so a first row
    // can read "none".
    for (std::string& l : lines_for(outages, typed, firsts)) lines.push_back(std::move(l));
    return lines;
}

}  // namespace day_outage
