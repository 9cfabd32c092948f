#pragma once
// The faults the simulated day plays, and its figures of time per person: reading to the
// panel that tells the registration, online and during each kind of outage apart.

#include <string>
#include <vector>

namespace day_outage {

enum class FaultType {
    stop,     // the server stopped: connections refused at once
    drop,     // connections closed without an answer
    stall,    // the API stalls while the probe answers
    silent,   // every request read and never answered
    packets,  // every packet to the server's port dropped: nobody answers a connection
    expire,   // tokens expire (not an outage)
};

// How the day's log names it.
const char* describe(FaultType type);

// One outage as it happened, on the monotonic clock every process of the day shares.
struct Window {
    FaultType type = FaultType::stop;
    long long from_ms = 0;
    long long to_ms = 0;
};

// One person: when the reading was given (the first try) and when the panel showed.
struct PersonTime {
    int action = 0;
    long long read_ms = 0;
    long long shown_ms = 0;
    bool local = false;
    // Read by the camera: the time includes decoding the card, which the network does
    // not change.
    bool camera = false;
    // No panel came: shown_ms is when the operator gave up (an alert, a failure told).
    bool failed = false;
};

// The table of times per person, outages apart from the online figure, each kind with
// its first person of an outage apart from the rest; and how long after an outage ended
// a reading was still kept offline. Lines of text, ready to print.
std::vector<std::string> person_time_lines(const std::vector<Window>& outages,
                                           const std::vector<PersonTime>& people);

}  // namespace day_outage
