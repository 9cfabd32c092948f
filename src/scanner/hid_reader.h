#pragma once
// Turns the keystrokes of a keyboard-wedge QR reader into complete readings: one at
// Return, or after the field has been quiet for debounce_ms, never two within
// config::SCAN_COOLDOWN_MS. Every call, timer callbacks included, runs on the UI thread.
// The debouncer never touches the field: the window passes its text in and clears it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "support/clock.h"
#include "support/scheduler.h"

namespace scanner {

class HidDebouncer {
public:
    using OnComplete = std::function<void(const std::string& text)>;

    // Timers armed through schedule_after must not outlive the debouncer (the UI
    // scheduler ties them to the window that owns it).
    HidDebouncer(support::ScheduleAfter schedule_after, OnComplete on_complete,
                 int debounce_ms = config::HID_DEBOUNCE_MS,
                 support::MsClock clock = support::steady_ms);

    // The field's whole text after every key release.
    void on_text_changed(std::string_view value);
    // The field's whole text when Return is pressed.
    void on_enter(std::string_view value);

    int debounce_ms() const { return _debounce_ms; }

    // The single path to on_complete; a failure of on_complete passes on to the caller.
    void _emit(std::string_view value);

private:
    support::ScheduleAfter _schedule_after;
    OnComplete _on_complete;
    int _debounce_ms;
    support::MsClock _clock;

    unsigned long long _token = 0;
    bool _processing = false;
    // No emission yet: the first reading always passes the cool-down.
    std::optional<double> _last_emit_ms;
};

}  // namespace scanner
