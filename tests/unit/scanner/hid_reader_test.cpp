/*
 * Checks when the debouncer emits scanned text, using a clock that moves only when a test moves
 * it. Typed text and Return go into the debouncer, its timers land in ManualTimers, and advance
 * runs them and stamps each emission with the exact due time. Time starts at 5000 in each test,
 * and the quiet period is 180 ms, so expected stamps can be worked out by hand.
 */
#include "scanner/hid_reader.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A manual scheduler with a driven clock: advance(ms) runs, in time order, every timer
// that falls due.
class ManualTimers {
public:
    // The lambdas here and in clock hold this object's address, so it must stay in place and
    // outlive whatever uses them. Timers cannot be cancelled; a superseded one still runs.
    support::ScheduleAfter schedule() {
        return [this](int ms, support::Task fn) { pending_.emplace(now_ + ms, std::move(fn)); };
    }
    support::MsClock clock() {
        return [this] { return now_; };
    }
    void advance(double ms) {
        const double until = now_ + ms;
        // The clock is set to each timer's due time before it runs. The entry is taken out first,
        // so a callback may arm new timers, and those due by the end of the step run as well.
        while (!pending_.empty() && pending_.begin()->first <= until) {
            auto it = pending_.begin();
            now_ = it->first;
            auto fn = std::move(it->second);
            pending_.erase(it);
            fn();
        }
        now_ = until;
    }
    double now() const { return now_; }
    std::size_t armed() const { return pending_.size(); }

private:
    double now_ = 5000.0;
    std::multimap<double, support::Task> pending_;
};

struct Emission {
    std::string text;
    double at;
    bool operator==(const Emission&) const = default;
};

// The timers and the emitted list are declared before the debouncer because its constructor
// arguments refer to them.
class HidDebouncerTest : public ::testing::Test {
protected:
    ManualTimers timers;
    std::vector<Emission> emitted;
    scanner::HidDebouncer hid{timers.schedule(),
                              [this](const std::string& t) {
                                  emitted.push_back({t, timers.now()});
                              },
                              180, timers.clock()};
};

// The timers fall due at 5180, 5230 and 5280, and just the last may emit. The clock stands at 5279
// for the empty check.
TEST_F(HidDebouncerTest, QuietAfterTheLastKeystrokeEmitsTheLastTextOnce) {
    hid.on_text_changed("1");
    timers.advance(50);
    hid.on_text_changed("12");
    timers.advance(50);
    hid.on_text_changed("123");
    timers.advance(179);
    EXPECT_TRUE(emitted.empty());
    timers.advance(1);
    timers.advance(1000);
    EXPECT_EQ(emitted, (std::vector<Emission>{{"123", 5000 + 100 + 180}}));
}

TEST_F(HidDebouncerTest, ReturnEmitsAtOnceAndMakesPendingTimersStale) {
    hid.on_text_changed("4");
    hid.on_text_changed("42");
    timers.advance(30);
    hid.on_enter("42");
    EXPECT_EQ(emitted, (std::vector<Emission>{{"42", 5030}}));
    timers.advance(2000);  // past the cool-down: a stale timer would emit again here
    EXPECT_EQ(emitted.size(), 1u);
}

// No emission precedes the timer due at 5180, so a cool-down cannot be what keeps it silent.
TEST_F(HidDebouncerTest, ReturnOnABlankFieldEmitsNothingAndStalesTimers) {
    hid.on_text_changed("77");
    hid.on_enter("   ");
    timers.advance(1000);
    EXPECT_TRUE(emitted.empty());
}

// Had the blanks at 5100 armed the timer anew, the stamp would be 5280 instead of 5180.
TEST_F(HidDebouncerTest, BlankChangeKeepsTheArmedTimerWithItsOwnText) {
    hid.on_text_changed("9");
    timers.advance(100);
    hid.on_text_changed("");  // the last character deleted
    hid.on_text_changed(" ");
    timers.advance(80);
    EXPECT_EQ(emitted, (std::vector<Emission>{{"9", 5180}}));
}

TEST_F(HidDebouncerTest, TextIsEmittedTrimmedButTimerKeepsTheUntrimmedText) {
    hid.on_text_changed("  Usertbs/Verifydata/5 \t");
    timers.advance(180);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].text, "Usertbs/Verifydata/5");
}

// If a dropped reading moved the stamp, the one at 5800 would come 1 ms after 5799 and be dropped
// too. The last reading is discarded, not postponed: nothing appears by 6900.
TEST_F(HidDebouncerTest, CoolDownDropsReadingsAndKeepsTheFirstStamp) {
    hid.on_enter("first");  // 5000: the first reading always passes
    timers.advance(500);
    hid.on_enter("second");  // 5500: dropped
    timers.advance(299);
    hid.on_enter("third");  // 5799: dropped, the stamp is still 5000
    timers.advance(1);
    hid.on_enter("fourth");  // 5800: exactly 800 after the first
    timers.advance(100);
    hid.on_text_changed("fifth");  // fires at 6080: 280 after the last emission
    timers.advance(1000);
    EXPECT_EQ(emitted, (std::vector<Emission>{{"first", 5000}, {"fourth", 5800}}));
}

TEST_F(HidDebouncerTest, InputDuringProcessingIsIgnoredAndTheFlagClearsAfterAFailure) {
    int calls = 0;
    // The handler needs the debouncer it is being passed to, so it goes through a pointer set
    // after construction and before the first reading.
    scanner::HidDebouncer* self = nullptr;
    scanner::HidDebouncer nested{timers.schedule(),
                                 [&](const std::string&) {
                                     if (++calls > 1) {
                                         return;
                                     }
                                     // A nested event loop delivering keystrokes meanwhile.
                                     self->on_text_changed("late");
                                     self->on_enter("late");
                                     throw std::runtime_error("handler failed");
                                 },
                                 180, timers.clock()};
    self = &nested;
    EXPECT_THROW(nested.on_enter("x"), std::runtime_error);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(timers.armed(), 0u);  // the keystroke during processing armed nothing
    // Moves 800 ms on, so that the cool-down cannot be the reason if the second reading fails to
    // arrive.
    timers.advance(800);
    nested.on_enter("y");  // not stuck in processing after the failure
    EXPECT_EQ(calls, 2);
}

}  // namespace
