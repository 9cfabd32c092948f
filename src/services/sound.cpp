/*
 * Plays the two signals by running _beep on a background thread, which passes each tone first to
 * the observer, if one is set, and then to the platform.
 */
#include "services/sound.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "support/platform.h"

namespace sound {
namespace {

std::mutex g_observer_mutex;
std::shared_ptr<const ToneObserver> g_observer;

// Copies the pointer under the lock, so the observer runs unlocked, may replace itself without
// deadlock, and stays alive until its call returns.
std::shared_ptr<const ToneObserver> current_observer() {
    std::lock_guard lock(g_observer_mutex);
    return g_observer;
}

template <class Fn>
void start_detached(Fn fn) {
    try {
        std::thread(std::move(fn)).detach();
    } catch (...) {
        // No thread, no tone: a signal is never worth disturbing a registration.
    }
}

}  // namespace

void set_tone_observer(ToneObserver observer) {
    // Empty becomes null: calling an empty function would throw, and _beep would then skip the
    // tone.
    auto next = observer ? std::make_shared<const ToneObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(next);
}

void _beep(int freq, int dur_ms) {
    try {
        if (const auto observer = current_observer()) (*observer)(freq, dur_ms);
        platform::beep(freq, dur_ms);
    } catch (...) {
    }
}

void play_success() {
    start_detached([] {
        // One thread makes both calls, so 880 is requested before 1318.
        _beep(880, 90);
        _beep(1318, 140);
    });
}

void play_error() {
    start_detached([] { _beep(320, 300); });
}

}  // namespace sound
