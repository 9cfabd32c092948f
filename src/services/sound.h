#pragma once
// sound: the two verification signals. Each plays on a detached thread of its own and
// returns at once; failures are ignored.

#include <functional>

namespace sound {

void play_success();
void play_error();
void _beep(int freq, int dur_ms);

// Test seam: `observer` is told of every tone just before it plays, on the tone's own
// thread. An empty function removes it.
using ToneObserver = std::function<void(int freq, int dur_ms)>;
void set_tone_observer(ToneObserver observer);

}  // namespace sound
