#pragma once
// The millisecond clock that cool-downs, budgets and the preview rate read. Units that
// measure elapsed time take a MsClock, so tests can drive time instead of sleeping.

#include <chrono>
#include <functional>

namespace support {

using MsClock = std::function<double()>;

// Milliseconds of a monotonic clock: cool-downs must not stall when the wall clock is
// set back.
inline double steady_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace support
