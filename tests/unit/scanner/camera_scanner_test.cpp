// The capture loop driven through a fake frame source and a driven clock.
#include "scanner/camera_scanner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "scanner/cameras.h"
#if defined(STATION_TEST_QR_WRITER)
#include "qr_synth.h"
#endif

namespace {

using scanner::CameraScanner;
using scanner::FrameSource;
using scanner::PresenceResult;

// Everything the fake device and the scanner's callbacks saw, in order.
struct Rig {
    // Guards the records that the capture thread writes and the test reads. The hooks and flags
    // further down are read without it, so a test sets them before start().
    std::mutex m;
    std::condition_variable changed;
    // Driven clock in milliseconds. It moves only when a sleep or a test's frame hook moves it, so
    // expected times are exact however slow the machine is. Atomic because it is read and written
    // outside the mutex.
    std::atomic<double> now{50000.0};

    std::vector<std::string> log;  // "open 0", "open-failed 3", "release 0", "sleep 20"
    std::vector<std::pair<int, std::string>> settings;
    std::vector<double> preview_at;
    std::vector<bool> preview_present;
    std::vector<cv::Mat> previews;
    std::vector<std::pair<double, std::string>> reported;
    std::set<std::thread::id> reader_threads;
    int reads = 0;

    // What the device at `index` delivers on its n-th read (from 0), as a whole: return
    // false for a failed read. Runs on the capture thread.
    std::function<bool(int index, int n, cv::Mat& out)> frames = [](int, int, cv::Mat&) {
        return false;
    };
    std::function<bool(int index)> opens = [](int) { return true; };
    bool throw_on_optional_settings = false;
    // A failed read closes the source, as a camera held by another program closes it.
    bool closes_on_failed_read = false;

    // Appends under the lock but notifies after releasing it, so a woken waiter can take the mutex
    // at once.
    void note(std::string s) {
        {
            const std::lock_guard lock(m);
            log.push_back(std::move(s));
        }
        changed.notify_all();
    }

    // Waits (guarding against a hang, not timing anything) until `done` holds.
    bool wait_for(const std::function<bool()>& done) {
        std::unique_lock lock(m);
        // The predicate runs with m held, so it may read the records directly but must not lock m
        // or call note(). The result is false only if the condition still fails after 30 seconds.
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }

    // Takes no lock: call it inside a wait_for predicate, where m is already held, or while the
    // capture thread is ended or blocked. Matching is by prefix, so "open" counts "open 0" and
    // "open-failed 3" alike, while "open 0" leaves the failed ones out.
    int count(const std::string& prefix) {
        int n = 0;
        for (const auto& s : log) n += s.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
};

class FakeSource final : public FrameSource {
public:
    // Whether the device opens is decided once, here, and logged either way, so the log shows each
    // attempt in order with the releases and sleeps.
    FakeSource(Rig& rig, int index) : rig_(rig), index_(index), opened_(rig.opens(index)) {
        rig_.note((opened_ ? "open " : "open-failed ") + std::to_string(index));
    }
    bool is_opened() const override { return opened_; }
    bool set(int property, double value) override {
        {
            // The setting is recorded before the possible throw below, so a refused one still
            // shows up in settings.
            const std::lock_guard lock(rig_.m);
            rig_.settings.emplace_back(property, std::to_string(static_cast<long long>(value)));
        }
        if (rig_.throw_on_optional_settings &&
            (property == cv::CAP_PROP_FOURCC || property == cv::CAP_PROP_BUFFERSIZE)) {
            throw std::runtime_error("property not supported");
        }
        return true;
    }
    bool read(cv::Mat& frame) override {
        int n = 0;
        {
            const std::lock_guard lock(rig_.m);
            // The read number lives in the rig, not in the source, so n keeps counting across a
            // reopen or a switch to another index.
            n = rig_.reads++;
            rig_.reader_threads.insert(std::this_thread::get_id());
        }
        rig_.changed.notify_all();
        // Called without the mutex, so a frame hook may hang or call back into the scanner while
        // the test thread still evaluates its wait_for predicates.
        const bool ok = rig_.frames(index_, n, frame);
        if (!ok && rig_.closes_on_failed_read) opened_ = false;
        rig_.note("read " + std::to_string(index_));
        return ok;
    }
    void release() override {
        opened_ = false;
        rig_.note("release " + std::to_string(index_));
    }

private:
    Rig& rig_;
    int index_;
    bool opened_;
};

// Joins a scanner to a rig through the driven clock, the fake sleep and the fake source. The rig
// is declared first and so destroyed last, since the scanner's hooks point into it.
struct Harness {
    Rig rig;
    std::unique_ptr<CameraScanner> scanner;

    explicit Harness(int index = 0, int stop_wait_ms = 2000) {
        scanner::CameraScannerOptions o;
        o.clock = [this] { return rig.now.load(); };
        o.sleep = [this](double ms) {
            // The clock advances by the full requested time while the thread really pauses for
            // about 200 microseconds, so a one-second retry costs almost nothing.
            rig.now = rig.now.load() + ms;
            rig.note("sleep " + std::to_string(static_cast<int>(ms)));
            // Give the test thread room; the driven clock already moved.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        o.open_source = [this](int i) { return std::make_unique<FakeSource>(rig, i); };
        o.stop_wait_ms = stop_wait_ms;
        scanner = std::make_unique<CameraScanner>(
            [this](cv::Mat frame, PresenceResult presence) {
                {
                    const std::lock_guard lock(rig.m);
                    rig.preview_at.push_back(rig.now.load());
                    rig.preview_present.push_back(presence.present);
                    // Keeps the Mat header only, without cloning the pixels. If the scanner handed
                    // over its own read buffer, later frames would show through in the stored
                    // previews, which the 50 ms preview test relies on to notice it.
                    rig.previews.push_back(frame);
                }
                rig.changed.notify_all();
            },
            [this](const std::string& text) {
                {
                    const std::lock_guard lock(rig.m);
                    rig.reported.emplace_back(rig.now.load(), text);
                }
                rig.changed.notify_all();
            },
            index, o);
    }
    // Ends capture before the rig goes away. Tests that have already called stop() reach it a
    // second time here, so stop() has to be repeatable.
    ~Harness() { scanner->stop(); }
};

cv::Mat plain_bgr(int level) { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(level)); }

TEST(CameraScanner, WithoutADecoderNothingIsEverRead) {
    if (CameraScanner::decoder_available()) {
        GTEST_SKIP() << "built with zxing-cpp; the decode tests cover this build";
    }
    int reads = 0;
    scanner::CameraScannerOptions o;
    o.on_read = [&](const cv::Mat&, bool) { ++reads; };
    CameraScanner s(nullptr, nullptr, 0, o);
    EXPECT_FALSE(s.available());
    const cv::Mat gray(720, 1280, CV_8UC1, cv::Scalar(90));
    PresenceResult present;
    present.present = true;
    // Both an idle and a present frame are tried, several times over, so that neither path nor a
    // later frame reaches a read.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(s._decode(gray, PresenceResult{}), std::nullopt);
        EXPECT_EQ(s._decode(gray, present), std::nullopt);
    }
    EXPECT_EQ(s._read(gray, false), std::nullopt);
    EXPECT_EQ(reads, 0);
}

TEST(CameraScanner, StopBeforeStartReturnsAndTouchesNothing) {
    Harness h;
    h.scanner->stop();
    EXPECT_FALSE(h.scanner->running());
    EXPECT_TRUE(h.rig.log.empty());
}

TEST(CameraScanner, OpensWithTheCaptureSettingsAndIgnoresRefusedOptionalOnes) {
    Harness h;
    h.rig.throw_on_optional_settings = true;
    h.rig.frames = [](int, int, cv::Mat& out) {
        plain_bgr(90).copyTo(out);
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.preview_at.size() >= 1; }));
    h.scanner->stop();
    const std::vector<std::pair<int, std::string>> want = {
        // "MJPG", its first character the lowest byte.
        {cv::CAP_PROP_FOURCC, "1196444237"},
        {cv::CAP_PROP_FRAME_WIDTH, "1280"},
        {cv::CAP_PROP_FRAME_HEIGHT, "720"},
        {cv::CAP_PROP_BUFFERSIZE, "1"}};
    // All four settings appear, in this order, although the fake threw for FOURCC and BUFFERSIZE:
    // a refusal must not keep the later ones from being tried. The code is 77 + 74 * 256 + 80 *
    // 65536 + 71 * 16777216.
    EXPECT_EQ(h.rig.settings, want);
    EXPECT_EQ(h.rig.log.front(), "open 0");
    EXPECT_EQ(h.rig.log.back(), "release 0");
    EXPECT_FALSE(h.scanner->running());
}

TEST(CameraScanner, StartTwiceRunsOneCaptureThread) {
    Harness h;
    h.rig.frames = [](int, int, cv::Mat& out) {
        plain_bgr(90).copyTo(out);
        return true;
    };
    h.scanner->start();
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 20; }));
    h.scanner->stop();
    // A second capture thread would have left its own id here and opened a source of its own.
    EXPECT_EQ(h.rig.reader_threads.size(), 1u);
    EXPECT_EQ(h.rig.count("open"), 1);
}

TEST(CameraScanner, PreviewIsHandedOverAtMostEvery50Ms) {
    Harness h;
    // Frame n carries n in its first pixel; the loop reads into one reused buffer.
    h.rig.frames = [](int, int n, cv::Mat& out) {
        if (n >= 11) return false;
        // The buffer is filled only on the first read; afterwards just the mark in its first pixel
        // changes. Previews that shared this memory would all end up showing the last mark, 10.
        if (out.empty()) out = plain_bgr(90);
        out.at<cv::Vec3b>(0, 0) = cv::Vec3b(static_cast<std::uint8_t>(n), 0, 0);
        return true;
    };
    h.scanner->start();
    // The twelfth read begins only after the loop has finished with the eleven good frames, so no
    // preview is still due when stop() is called.
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 12; }));
    h.scanner->stop();
    // One frame every 20 ms of the driven clock from 50000.
    EXPECT_EQ(h.rig.preview_at, (std::vector<double>{50000, 50060, 50120, 50180}));
    std::vector<int> marks;
    for (const auto& f : h.rig.previews) marks.push_back(f.at<cv::Vec3b>(0, 0)[0]);
    EXPECT_EQ(marks, (std::vector<int>{0, 3, 6, 9}));  // each a copy of its own frame
}

TEST(CameraScanner, FailedOpenIsRetriedEverySecondWithoutPreview) {
    Harness h(3);
    h.rig.opens = [](int) { return false; };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("open-failed 3") >= 3; }));
    h.scanner->stop();
    ASSERT_GE(h.rig.log.size(), 6u);
    // Each round logs three entries. Three failed opens guarantee two complete rounds, and the i +
    // 2 bound leaves out a last round cut short by stop().
    for (std::size_t i = 0; i + 2 < h.rig.log.size(); i += 3) {
        // A probe that did not open is released at once.
        EXPECT_EQ(h.rig.log[i], "open-failed 3");
        EXPECT_EQ(h.rig.log[i + 1], "release 3");
        EXPECT_EQ(h.rig.log[i + 2], "sleep 1000");
    }
    EXPECT_TRUE(h.rig.preview_at.empty());
    EXPECT_EQ(h.rig.reads, 0);
}

TEST(CameraScanner, FailedReadIsRetriedAfter50MsWithoutReopening) {
    Harness h;
    h.rig.frames = [](int, int n, cv::Mat& out) {
        if (n % 2 == 0) return false;
        plain_bgr(90).copyTo(out);
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 6; }));
    h.scanner->stop();
    EXPECT_EQ(h.rig.count("open"), 1);
    // Read 0 fails and waits 50 ms, then read 1 succeeds and waits the usual 20 ms. No release or
    // second open stands between them, because the source still reports itself open.
    EXPECT_EQ(std::vector<std::string>(h.rig.log.begin(), h.rig.log.begin() + 5),
              (std::vector<std::string>{"open 0", "read 0", "sleep 50", "read 0", "sleep 20"}));
}

TEST(CameraScanner, ASourceThatClosesOnAFailedReadIsReopenedAfterTheOpenPause) {
    Harness h;
    h.rig.closes_on_failed_read = true;
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 3; }));
    h.scanner->stop();
    // The source is already closed when the failed read returns, so the loop takes the 1000 ms
    // open pause instead of the 50 ms read pause. The old source is released after that pause,
    // just before the new one is opened.
    EXPECT_EQ(std::vector<std::string>(h.rig.log.begin(), h.rig.log.begin() + 7),
              (std::vector<std::string>{"open 0", "read 0", "sleep 1000", "release 0", "open 0",
                                        "read 0", "sleep 1000"}));
}

// A card-like frame: a textured block that makes the grid's cells fire.
cv::Mat card_bgr() {
    cv::Mat img = plain_bgr(120);
    for (int y = 120; y < 360; ++y)
        for (int x = 160; x < 480; ++x)
            if (((x / 8) + (y / 8)) % 2) img.at<cv::Vec3b>(y, x) = cv::Vec3b(250, 250, 250);
    return img;
}

TEST(CameraScanner, SwitchToTheSameIndexReopensItWithAFreshGrid) {
    Harness h;
    Harness* hp = &h;
    h.rig.frames = [hp](int, int n, cv::Mat& out) {
        if (n >= 6) return false;
        card_bgr().copyTo(out);
        // Every frame 60 ms apart, so each one is previewed.
        hp->rig.now = hp->rig.now.load() + 40;
        // Called on the capture thread in the middle of a read. Frame 2 is still previewed as
        // present; the reopened source begins with frame 3, which is absent again because a fresh
        // grid has nothing to compare it with.
        if (n == 2) hp->scanner->set_camera_index(0);
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 7; }));
    h.scanner->stop();
    // Present from the second frame; the switch after the third starts the grid afresh.
    EXPECT_EQ(h.rig.preview_present, (std::vector<bool>{false, true, true, false, true, true}));
    EXPECT_EQ(h.rig.count("open 0"), 2);
    const auto first_release = std::find(h.rig.log.begin(), h.rig.log.end(), "release 0");
    ASSERT_NE(first_release, h.rig.log.end());
    // The old source must be released before the same device is opened again, as the two would
    // otherwise hold it together.
    EXPECT_EQ(*(first_release + 1), "open 0");
}

TEST(CameraScanner, SwitchMovesToTheNewIndexAndTheLastOfTwoQuickSwitchesWins) {
    Harness h;
    Harness* hp = &h;
    h.rig.frames = [hp](int index, int n, cv::Mat& out) {
        // Both switches are made within one read, so the loop can act on neither until the second
        // has replaced the first. Index 1 is therefore never opened.
        if (index == 0 && n == 1) {
            hp->scanner->set_camera_index(1);
            hp->scanner->set_camera_index(4);
        }
        plain_bgr(90).copyTo(out);
        // Device 4 starts at n = 2, as the count runs on from device 0. Its reads 2 and 3 succeed,
        // and later ones fail without closing the source, so it is opened only once.
        return index == 0 || n < 4;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("read 4") >= 2; }));
    h.scanner->stop();
    EXPECT_EQ(h.rig.count("open 1"), 0);
    EXPECT_EQ(h.rig.count("open 4"), 1);
    EXPECT_EQ(h.scanner->camera_index(), 4);
}

TEST(CameraScanner, IndexSetBeforeStartIsTheFirstOpened) {
    Harness h(0);
    h.scanner->set_camera_index(2);
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("open") >= 1; }));
    h.scanner->stop();
    EXPECT_EQ(h.rig.log.front(), "open 2");
    EXPECT_EQ(h.rig.count("open 0"), 0);
}

TEST(CameraScanner, FailureInsideAnIterationEndsCaptureQuietly) {
    Harness h;
    // A one-channel frame: the colour conversion rejects it.
    h.rig.frames = [](int, int, cv::Mat& out) {
        out = cv::Mat(480, 640, CV_8UC1, cv::Scalar(0));
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("release 0") >= 1; }));
    // The release is logged before the thread has quite ended, so running() may still be true for
    // a moment. The poll allows at least five seconds.
    for (int i = 0; i < 1000 && h.scanner->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(h.scanner->running());
    EXPECT_TRUE(h.rig.preview_at.empty());
    EXPECT_TRUE(h.rig.reported.empty());
    // A later start begins a new thread.
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("open 0") >= 2; }));
}

TEST(CameraScanner, CallbackFailuresAreIgnored) {
    // Built without Harness because the preview callback here has to throw. The rig is declared
    // before the scanner, so it outlives it.
    Rig rig;
    scanner::CameraScannerOptions o;
    o.clock = [&] { return rig.now.load(); };
    o.sleep = [&](double ms) {
        rig.now = rig.now.load() + ms;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    o.open_source = [&](int i) { return std::make_unique<FakeSource>(rig, i); };
    rig.frames = [](int, int, cv::Mat& out) {
        plain_bgr(90).copyTo(out);
        return true;
    };
    std::atomic<int> previews{0};
    CameraScanner s(
        [&](cv::Mat, PresenceResult) {
            ++previews;
            throw std::runtime_error("preview failed");
        },
        nullptr, 0, o);
    s.start();
    // The callback itself wakes nobody; the notifications from the following reads make the wait
    // look at the counter again. Reaching three shows that capture went on after the first throw.
    ASSERT_TRUE(rig.wait_for([&] { return previews.load() >= 3; }));
    EXPECT_TRUE(s.running());
    s.stop();
    EXPECT_FALSE(s.running());
}

TEST(CameraScanner, StopWaitsBoundedlyForAHangingReadWhichReleasesLater) {
    Harness h(0, 50);
    std::mutex gate_m;
    std::condition_variable gate_cv;
    bool gate_open = false;
    h.rig.frames = [&](int, int, cv::Mat& out) {
        std::unique_lock lock(gate_m);
        // Only the capture thread blocks here. The read was counted before the hook was called, so
        // reads >= 1 tells the test that the thread is at the gate or about to reach it.
        gate_cv.wait(lock, [&] { return gate_open; });
        plain_bgr(90).copyTo(out);
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads >= 1; }));
    h.scanner->stop();  // gives up after 50 ms
    // running() follows the thread and not the stop request, so it stays true while the read
    // hangs, and the source is not yet released.
    EXPECT_TRUE(h.scanner->running());
    EXPECT_EQ(h.rig.count("release"), 0);
    h.scanner->start();  // the old thread is still alive: nothing happens
    {
        const std::lock_guard lock(gate_m);
        gate_open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.count("release 0") >= 1; }));
    for (int i = 0; i < 1000 && h.scanner->running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(h.scanner->running());
    // Still one open and one reader thread: the start() made during the hang neither began a
    // second thread nor cancelled the stop.
    EXPECT_EQ(h.rig.count("open"), 1);
    EXPECT_EQ(h.rig.reader_threads.size(), 1u);
    // The frame that came after the stop request reached no callback.
    EXPECT_TRUE(h.rig.preview_at.empty());
}

TEST(CameraScanner, ScannerDestroyedWhileAReadHangsLeavesTheThreadSafe) {
    // The hooks hold shared pointers by value, because the capture thread goes on using the rig
    // and the gate after the scanner is gone. References to the inner scope's locals would dangle.
    auto rig = std::make_shared<Rig>();
    auto gate = std::make_shared<std::atomic<bool>>(false);
    rig->frames = [gate](int, int, cv::Mat&) {
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    };
    {
        scanner::CameraScannerOptions o;
        o.clock = [rig] { return rig->now.load(); };
        o.sleep = [](double) {};
        o.open_source = [rig](int i) { return std::make_unique<FakeSource>(*rig, i); };
        o.stop_wait_ms = 20;
        CameraScanner s(nullptr, nullptr, 0, o);
        s.start();
        ASSERT_TRUE(rig->wait_for([&] { return rig->reads >= 1; }));
    }  // destroyed: stop() gives up, the thread keeps the state alive
    *gate = true;
    // Once the gate opens, the read returns and the thread still has to release its source,
    // although no scanner object exists any more.
    ASSERT_TRUE(rig->wait_for([&] { return rig->count("release 0") >= 1; }));
}

#if defined(STATION_TEST_QR_WRITER)
TEST(CameraScanner, ReportsAtMostOneTextPerCoolDown) {
    Harness h;
    ASSERT_TRUE(h.scanner->available());
    qr_synth::Scene scene{"Usertbs/Verifydata/77"};
    scene.width = 640;
    scene.height = 480;
    scene.module_px = 5;
    const cv::Mat card = qr_synth::card_frame(scene);
    // Read times relative to the start; the clock is set by each read.
    const std::vector<double> at = {0, 10, 510, 810, 1300, 1610};
    Harness* hp = &h;
    h.rig.frames = [&, hp](int, int n, cv::Mat& out) {
        if (n >= static_cast<int>(at.size())) return false;
        // Sets the clock outright, overriding what the sleep before it added, so each frame is
        // handled at exactly its listed time.
        hp->rig.now = 50000.0 + at[static_cast<std::size_t>(n)];
        card.copyTo(out);
        return true;
    };
    h.scanner->start();
    ASSERT_TRUE(h.rig.wait_for([&] { return h.rig.reads > static_cast<int>(at.size()); }));
    h.scanner->stop();
    // The first frame is not yet present and is an idle frame left unread; the second
    // reads the code; 510 is inside the cool-down; 810 is exactly 800 after 10.
    EXPECT_EQ(h.rig.reported,
              (std::vector<std::pair<double, std::string>>{{50010, "Usertbs/Verifydata/77"},
                                                           {50810, "Usertbs/Verifydata/77"},
                                                           {51610, "Usertbs/Verifydata/77"}}));
}
#endif

// ---- list_cameras ----

struct ProbeLog {
    std::vector<int> released;
};

// The returned factory refers to the rig, which must outlive it.
scanner::FrameSourceFactory probe_factory(Rig& rig) {
    return [&rig](int i) { return std::make_unique<FakeSource>(rig, i); };
}

TEST(ListCameras, NoCameraGivesTheDefaultEntry) {
    Rig rig;
    rig.opens = [](int) { return false; };
    const auto cams = scanner::list_cameras(6, probe_factory(rig));
    EXPECT_EQ(cams, (std::vector<scanner::CameraEntry>{{0, "Cámara 0 (predeterminada)"}}));
    EXPECT_EQ(rig.count("open-failed"), 6);
    // Probes that failed to open are released too, so six attempts give six releases.
    EXPECT_EQ(rig.count("release"), 6);
}

TEST(ListCameras, ListsTheCamerasThatOpenInIndexOrder) {
    Rig rig;
    rig.opens = [](int i) { return i == 0 || i == 2; };
    const auto cams = scanner::list_cameras(6, probe_factory(rig));
    EXPECT_EQ(cams, (std::vector<scanner::CameraEntry>{{0, "Cámara 0"}, {2, "Cámara 2"}}));
    EXPECT_EQ(rig.count("release"), 6);  // every probe, opened or not
}

TEST(ListCameras, AProbeThatThrowsIsSkipped) {
    Rig rig;
    const auto cams = scanner::list_cameras(4, [&rig](int i) -> std::unique_ptr<FrameSource> {
        // Index 1 throws before any source exists. The probing goes on, and 2 and 3 are still
        // listed under their own numbers.
        if (i == 1) throw std::runtime_error("driver fault");
        return std::make_unique<FakeSource>(rig, i);
    });
    EXPECT_EQ(cams, (std::vector<scanner::CameraEntry>{
                        {0, "Cámara 0"}, {2, "Cámara 2"}, {3, "Cámara 3"}}));
}

}  // namespace
