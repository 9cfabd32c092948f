#include "scanner/hid_reader.h"
#include "support/text.h"

#include <utility>

namespace scanner {

namespace {}  // namespace

HidDebouncer::HidDebouncer(support::ScheduleAfter schedule_after, OnComplete on_complete,
                           int debounce_ms, support::MsClock clock)
    : _schedule_after(std::move(schedule_after)),
      _on_complete(std::move(on_complete)),
      _debounce_ms(debounce_ms),
      _clock(std::move(clock)) {}

void HidDebouncer::on_text_changed(std::string_view value) {
    if (_processing) {
        return;
    }
    // A blank change (the last character deleted) leaves an armed timer valid.
    if (support::trim(value).empty()) {
        return;
    }
    const auto token = ++_token;
    // The text as it stood at this keystroke, not the field's text when the timer fires.
    _schedule_after(_debounce_ms, [this, token, text = std::string(value)] {
        if (token == _token) {
            _emit(text);
        }
    });
}

void HidDebouncer::on_enter(std::string_view value) {
    ++_token;
    _emit(value);
}

void HidDebouncer::_emit(std::string_view value) {
    const std::string_view text = support::trim(value);
    if (text.empty() || _processing) {
        return;
    }
    const double now = _clock();
    if (_last_emit_ms && now - *_last_emit_ms < config::SCAN_COOLDOWN_MS) {
        return;
    }
    _last_emit_ms = now;
    _processing = true;
    // on_complete may run a nested event loop; keystrokes and timers meanwhile are ignored.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{_processing};
    _on_complete(std::string(text));
}

}  // namespace scanner
