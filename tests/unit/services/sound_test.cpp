#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "services/sound.h"

namespace {

using namespace std::chrono_literals;

struct Tone {
    int freq;
    int dur_ms;
    std::thread::id thread;
    bool operator==(const Tone& o) const { return freq == o.freq && dur_ms == o.dur_ms; }
};

// Records tones; while `hold` is set each tone waits (on its own thread) until released,
// which shows whether the caller waited for it.
class ToneRecorder {
public:
    ToneRecorder() {
        sound::set_tone_observer([this](int f, int d) {
            std::unique_lock lock(m_);
            ++inside_;
            tones_.push_back({f, d, std::this_thread::get_id()});
            cv_.notify_all();
            cv_.wait(lock, [this] { return !hold_; });
            --inside_;
            cv_.notify_all();
        });
    }
    // Tone threads still inside the observer are let go and waited for, so none touches
    // the recorder after it is gone.
    ~ToneRecorder() {
        sound::set_tone_observer({});
        std::unique_lock lock(m_);
        hold_ = false;
        cv_.notify_all();
        cv_.wait(lock, [this] { return inside_ == 0; });
    }
    void hold() {
        std::lock_guard lock(m_);
        hold_ = true;
    }
    void release() {
        std::lock_guard lock(m_);
        hold_ = false;
        cv_.notify_all();
    }
    // Waits until `n` tones were heard (a safety bound only, never a measure).
    std::vector<Tone> wait_for(std::size_t n) {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, 30s, [&] { return tones_.size() >= n; });
        return tones_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Tone> tones_;
    bool hold_ = false;
    int inside_ = 0;
};

TEST(Sound, SuccessPlaysTheRisingPairOnAnotherThreadWithoutWaiting) {
    ToneRecorder rec;
    rec.hold();
    sound::play_success();  // returns although its first tone is held
    const auto first = rec.wait_for(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], (Tone{880, 90, {}}));
    EXPECT_NE(first[0].thread, std::this_thread::get_id());
    rec.release();
    const auto both = rec.wait_for(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1], (Tone{1318, 140, {}}));
    EXPECT_EQ(both[1].thread, both[0].thread);
}

TEST(Sound, ErrorPlaysOneLowTone) {
    ToneRecorder rec;
    rec.hold();
    sound::play_error();
    const auto tones = rec.wait_for(1);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0], (Tone{320, 300, {}}));
    EXPECT_NE(tones[0].thread, std::this_thread::get_id());
}

TEST(Sound, TwoQuickSignalsSoundTogetherOnTwoThreads) {
    ToneRecorder rec;
    rec.hold();
    sound::play_success();
    sound::play_success();
    // Both first tones start while the first signal is still held in its first tone.
    const auto tones = rec.wait_for(2);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0], (Tone{880, 90, {}}));
    EXPECT_EQ(tones[1], (Tone{880, 90, {}}));
    EXPECT_NE(tones[0].thread, tones[1].thread);
    rec.release();
    EXPECT_EQ(rec.wait_for(4).size(), 4u);
}

TEST(Sound, BeepPlaysOnTheCallingThreadAndSwallowsFailures) {
    std::vector<std::pair<int, std::thread::id>> heard;
    sound::set_tone_observer([&](int f, int) {
        heard.emplace_back(f, std::this_thread::get_id());
        throw std::runtime_error("no tone device");
    });
    EXPECT_NO_THROW(sound::_beep(440, 10));
    sound::set_tone_observer({});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(440, std::this_thread::get_id()));
}

}  // namespace
