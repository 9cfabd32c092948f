#pragma once
// sound: the two verification signals. Each plays on a detached thread of its own and
// returns at once; failures are ignored.

namespace sound {

void play_success();
void play_error();
void _beep(int freq, int dur_ms);

}  // namespace sound
