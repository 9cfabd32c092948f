// The camera panel on the offscreen platform: the preview's geometry and drawing from
// the worked examples, the presence line, camera discovery through the real worker with
// fake frame sources, the choice of camera, and the preview hand-off without a backlog.

#include <QComboBox>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "scanner/frame_source.h"
#include "storage/storage.h"
#include "ui/app.h"
#include "ui/camera_panel.h"
#include "ui/preview_drawing.h"
#include "ui/scan_window.h"
#include "widget_lookup.h"

using scanner::PresenceResult;

namespace {

// A camera that shows one flat colour, or does not open.
class FlatCamera : public scanner::FrameSource {
public:
    FlatCamera(bool opened, cv::Size size) : opened_(opened), size_(size) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override {
        if (!opened_) return false;
        frame = cv::Mat(size_, CV_8UC3, cv::Scalar(40, 80, 120));
        return true;
    }
    // After a release, reads fail as they do for a camera that never opened.
    void release() override { opened_ = false; }

private:
    bool opened_;
    cv::Size size_;
};

// A camera that opens but sends frames only once `live` is set.
class GatedCamera : public scanner::FrameSource {
public:
    // The flag is shared, not owned: the scanner may open the source more than once, and one store
    // in the test switches each of them.
    explicit GatedCamera(std::shared_ptr<std::atomic<bool>> live) : live_(std::move(live)) {}
    bool is_opened() const override { return true; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override {
        if (!live_->load()) {
            // Paces the failed reads, so a capture loop that retries at once does not spin.
            scanner::sleep_ms(20);
            return false;
        }
        frame = cv::Mat(cv::Size(640, 480), CV_8UC3, cv::Scalar(40, 80, 120));
        return true;
    }
    void release() override {}

private:
    std::shared_ptr<std::atomic<bool>> live_;
};

scanner::CameraScannerOptions cameras_at(std::set<int> indexes, cv::Size size = {640, 480}) {
    scanner::CameraScannerOptions o;
    // A camera that does not open is retried after a short pause, so stop() is quick.
    o.sleep = [](double ms) { scanner::sleep_ms(std::min(ms, 20.0)); };
    // The set and the size are captured by value because the scanner calls this later, from its
    // worker, when the arguments of cameras_at are gone.
    o.open_source = [indexes, size](int index) -> std::unique_ptr<scanner::FrameSource> {
        return std::make_unique<FlatCamera>(indexes.count(index) > 0, size);
    };
    return o;
}

// A base URL where nothing listens: the window's network calls fail at once.
api::ApiClient& unreachable_client() {
    api::ClientOptions o;
    o.base_url = "https://127.0.0.1:9/";
    // The client is never deleted, so the reference stays valid however long a window holds it.
    return *new api::ApiClient(o);
}

// Takes x before y, while cv::Mat::at wants the row first. The point must lie inside the image.
cv::Vec3b px(const cv::Mat& img, int x, int y) { return img.at<cv::Vec3b>(y, x); }

// Compares channel by channel as int. The default tolerance of 1 absorbs rounding in blended
// colours: for a wanted 41, the values 40 to 42 pass. A tolerance of 0 asks for equality.
bool near(const cv::Vec3b& got, cv::Vec3b want, int tolerance = 1) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(int(got[c]) - int(want[c])) > tolerance) return false;
    }
    return true;
}

const cv::Vec3b kBlack(0, 0, 0);
// These colours are in red, green, blue order, unlike the camera frames: the same three numbers
// are expected of QColor(34, 197, 94) in the finished preview.
const cv::Vec3b kGreen(34, 197, 94);
const cv::Vec3b kGuideIdle(226, 232, 240);
// A grid line or a cell fill at 28 % over black.
cv::Vec3b faint(cv::Vec3b c) {
    // Over black the background adds nothing, so only 28 % of the colour remains, rounded to the
    // nearest value. kGreen (34, 197, 94) gives 9.52, 55.16 and 26.32, hence (10, 55, 26).
    return cv::Vec3b(cv::saturate_cast<uchar>(0.28 * c[0]), cv::saturate_cast<uchar>(0.28 * c[1]),
                     cv::saturate_cast<uchar>(0.28 * c[2]));
}
// Works out as (41, 46, 52).
const cv::Vec3b kGridLine = faint(cv::Vec3b(148, 163, 184));

QColor color_of(QLabel* label) {
    // A style sheet reaches the palette only when the widget is polished, which normally happens
    // when it is first shown; without this call the default colour could be read.
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}

QString px_text(const cv::Vec3b& v) {
    return QStringLiteral("(%1,%2,%3)").arg(v[0]).arg(v[1]).arg(v[2]);
}

// The threads of this process that carry `name`, by id.
std::set<std::string> threads_named(const std::string& name) {
    // Answers thread ids and not a count, so a caller can tell a thread that stayed from one that
    // ended and was replaced. The kernel keeps at most 15 characters of a thread's name, so a
    // longer `name` finds nothing.
    std::set<std::string> found;
    std::error_code ec;
    // With the error_code, a system without /proc gives an empty set and no exception. A thread
    // that ends during the walk has no readable comm file and is passed over.
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found.insert(t.path().filename().string());
    }
    return found;
}

}  // namespace

// A test opens its window through open() with fake cameras and looks the widgets up by object
// name. A slot whose name ends in _data supplies the rows for the slot named before that suffix.
class CameraPanelTest : public QObject {
    Q_OBJECT

private:
    std::filesystem::path app_dir_;
    // Both pointers turn null when their object is destroyed. A test may therefore delete the
    // parent itself, and cleanup() then deletes a null pointer, which does nothing.
    QPointer<QWidget> master_;
    QPointer<ui::ScanWindow> w_;

    ui::ScanWindow* open(scanner::CameraScannerOptions camera) {
        master_ = new QWidget;
        ui::ScanWindowOptions options;
        options.camera = std::move(camera);
        w_ = new ui::ScanWindow(master_, unreachable_client(), options);
        w_->cancel_poll();
        return w_.data();
    }

private slots:
    void initTestCase() {
        ui::prepare_toolkit();
        app_dir_ = testing_support::make_temp_dir("station-camera-test");
        // Has to come before the first use of config::DATA_DIR, which init() empties ahead of
        // every test.
        config::init_paths_for_tests(app_dir_);
    }
    void cleanupTestCase() {
        std::error_code ec;
        std::filesystem::remove_all(app_dir_, ec);
    }
    // Starts each test with an empty data directory, so that nothing one test stored there, such
    // as a preferred camera, is seen by the next.
    void init() {
        std::error_code ec;
        std::filesystem::remove_all(config::DATA_DIR, ec);
        std::filesystem::create_directories(config::DATA_DIR, ec);
    }
    void cleanup() {
        delete master_.data();
        // Runs what was still queued when the window was destroyed, before the next test begins.
        QTest::qWait(20);
    }

    // The expected sizes follow from the smaller of 860 / w and 520 / h, with fractions cut off.
    // For 1280x720 the width decides: 860 / 1280 = 0.671875, and 720 times that is 483.75, so 483.
    // For 640x480 the height decides: 520 / 480 times 640 is 693.33, so 693. Small frames are
    // enlarged by the same rule.
    void preview_is_fitted_into_the_box_data() {
        QTest::addColumn<int>("w");
        QTest::addColumn<int>("h");
        QTest::addColumn<int>("nw");
        QTest::addColumn<int>("nh");
        QTest::newRow("1280x720") << 1280 << 720 << 860 << 483;
        QTest::newRow("640x480") << 640 << 480 << 693 << 520;
        QTest::newRow("320x240 enlarged") << 320 << 240 << 693 << 520;
        QTest::newRow("860x520 as it is") << 860 << 520 << 860 << 520;
    }
    void preview_is_fitted_into_the_box() {
        QFETCH(int, w);
        QFETCH(int, h);
        QFETCH(int, nw);
        QFETCH(int, nh);
        // With no camera that opens, the only frames the panel gets are those the test hands to
        // it.
        ui::ScanWindow* win = open(cameras_at({}));
        // cv::Mat takes rows before columns, hence h before w.
        win->camera_panel()._show_frame(cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)),
                                        PresenceResult{});
        QCOMPARE(win->camera_panel().preview_image().size(), QSize(nw, nh));
        QVERIFY(testing_support::child<QLabel>(win, "preview")->text().isEmpty());
        QCOMPARE(testing_support::child<QLabel>(win, "preview")->pixmap().size(), QSize(nw, nh));
        // Blue-green-red in, red-green-blue shown.
        QCOMPARE(win->camera_panel().preview_image().pixelColor(nw / 2, nh / 2),
                 QColor(30, 20, 10));
    }

    // Covers an empty frame and one with two channels, which is neither grey nor colour. Neither
    // may replace the start-up text or raise the count of frames shown.
    void a_frame_that_cannot_be_drawn_is_dropped() {
        ui::ScanWindow* win = open(cameras_at({}));
        win->camera_panel()._show_frame(cv::Mat(), PresenceResult{});
        win->camera_panel()._show_frame(cv::Mat(48, 64, CV_8UC2, cv::Scalar(3, 3)),
                                        PresenceResult{});
        QCOMPARE(testing_support::child<QLabel>(win, "preview")->text(),
                 QStringLiteral("Iniciando cámara..."));
        QCOMPARE(win->camera_panel().frames_shown(), std::uint64_t{0});
    }

    // The numbers fit side margins of 4 %, top and bottom margins of 5 % and arms of a tenth of
    // the height, fractions cut off. For 860x483: 34.4 and 825.6 give 34 and 825, 24.15 and 458.85
    // give 24 and 458, and 48.3 gives 48.
    void guide_corners_and_arms_data() {
        QTest::addColumn<int>("nw");
        QTest::addColumn<int>("nh");
        QTest::addColumn<int>("x1");
        QTest::addColumn<int>("x2");
        QTest::addColumn<int>("y1");
        QTest::addColumn<int>("y2");
        QTest::addColumn<int>("arm");
        QTest::addColumn<bool>("present");
        QTest::newRow("860x483 idle") << 860 << 483 << 34 << 825 << 24 << 458 << 48 << false;
        QTest::newRow("860x483 present") << 860 << 483 << 34 << 825 << 24 << 458 << 48 << true;
        QTest::newRow("693x520 idle") << 693 << 520 << 27 << 665 << 26 << 494 << 52 << false;
        QTest::newRow("693x520 present") << 693 << 520 << 27 << 665 << 26 << 494 << 52 << true;
    }
    void guide_corners_and_arms() {
        QFETCH(int, nw);
        QFETCH(int, nh);
        QFETCH(int, x1);
        QFETCH(int, x2);
        QFETCH(int, y1);
        QFETCH(int, y2);
        QFETCH(int, arm);
        QFETCH(bool, present);
        // On a black image, any pixel the guide does not touch stays exactly black, so the checks
        // need no tolerance.
        cv::Mat img(nh, nw, CV_8UC3, cv::Scalar(0, 0, 0));
        ui::draw_guide(img, present);
        const cv::Vec3b color = present ? kGreen : kGuideIdle;
        struct Corner {
            int x, y, dx, dy;
        };
        // dx and dy point from the corner into the picture, which lets one set of checks serve the
        // four corners. For the corner (825, 24) dx is -1, so its horizontal arm ends at 825 - 48
        // = 777.
        for (const Corner c : {Corner{x1, y1, 1, 1}, Corner{x2, y1, -1, 1}, Corner{x1, y2, 1, -1},
                               Corner{x2, y2, -1, -1}}) {
            const QByteArray where = QStringLiteral("corner (%1,%2)").arg(c.x).arg(c.y).toUtf8();
            QVERIFY2(px(img, c.x, c.y) == color, where);
            // Both arms run `arm` pixels inward, 3 pixels thick, and stop there.
            QVERIFY2(px(img, c.x + c.dx * arm, c.y) == color, where + " horizontal arm end");
            // Three pixels on, because a thick stroke also reaches a little past its end point.
            QVERIFY2(px(img, c.x + c.dx * (arm + 3), c.y) == kBlack,
                     where + " past horizontal arm");
            // Measured halfway along the arm, away from the joint. A stroke 3 pixels thick centred
            // on y covers y - 1 to y + 1, so one pixel inward is coloured and three pixels inward
            // is black.
            QVERIFY2(px(img, c.x + c.dx * arm / 2, c.y + c.dy) == color, where + " arm thickness");
            QVERIFY2(px(img, c.x + c.dx * arm / 2, c.y + 3 * c.dy) == kBlack,
                     where + " arm thickness");
            QVERIFY2(px(img, c.x, c.y + c.dy * arm) == color, where + " vertical arm end");
            QVERIFY2(px(img, c.x, c.y + c.dy * (arm + 3)) == kBlack, where + " past vertical arm");
            // Nothing on the outer side of the corner.
            QVERIFY2(px(img, c.x - c.dx * 3, c.y - c.dy * 3) == kBlack, where + " outside");
        }
        QCOMPARE(px(img, nw / 2, nh / 2), kBlack);
        // Halfway along the top edge nothing is drawn: the guide is four separate corners, not a
        // closed frame.
        QCOMPARE(px(img, nw / 2, y1), kBlack);
    }

    // For 860 x 483 and 6 x 4: interior lines at x 143, 286, 430, 573, 716 and y 120, 241,
    // 362 at 28 %, no border, active cells filled at 28 % and outlined in full.
    void grid_lines_and_cells() {
        // The line positions are multiples of 860 / 6 and 483 / 4 with fractions cut off: 143.33
        // gives 143, 286.67 gives 286, 120.75 gives 120 and 241.5 gives 241.
        cv::Mat img(483, 860, CV_8UC3, cv::Scalar(0, 0, 0));
        PresenceResult presence;
        presence.present = true;
        // Column first, then row, both counted from zero. Column 2 runs from 860 * 2 / 6 = 286 to
        // 430, and row 1 from 120 to 241.
        presence.active_cells = {{2, 1}};
        ui::draw_grid(img, presence);
        // Row 60 is inside the first row of cells, above the line at 120 and above the active
        // cell, so only vertical lines cross it.
        for (int x : {143, 286, 430, 573, 716}) {
            QVERIFY2(near(px(img, x, 60), kGridLine),
                     qPrintable(QStringLiteral("x %1: %2").arg(x).arg(px_text(px(img, x, 60)))));
            // Exact black on both sides means lines one pixel wide with no soft edges.
            QCOMPARE(px(img, x - 1, 60), kBlack);
            QCOMPARE(px(img, x + 1, 60), kBlack);
        }
        // Column 60 likewise lies left of the first vertical line at 143, so only horizontal lines
        // cross it.
        for (int y : {120, 241, 362}) {
            QVERIFY2(near(px(img, 60, y), kGridLine),
                     qPrintable(QStringLiteral("y %1: %2").arg(y).arg(px_text(px(img, 60, y)))));
            QCOMPARE(px(img, 60, y - 1), kBlack);
            QCOMPARE(px(img, 60, y + 1), kBlack);
        }
        for (const auto& [x, y] : {std::pair{0, 60}, {859, 60}, {60, 0}, {60, 482}})
            QCOMPARE(px(img, x, y), kBlack);
        // Cell (2, 1) spans x 286..430 and y 120..241.
        QVERIFY(near(px(img, 350, 180), faint(kGreen)));
        // These four points also lie on grid lines, so full green here shows that the outline
        // covers the faint line beneath it.
        QCOMPARE(px(img, 350, 120), kGreen);
        QCOMPARE(px(img, 286, 180), kGreen);
        QCOMPARE(px(img, 430, 180), kGreen);
        QCOMPARE(px(img, 350, 241), kGreen);
        // This point is in the cell to the right, (3, 1). The tolerance of 0 makes sure that
        // blending the fill changes nothing outside the active cell.
        QVERIFY(near(px(img, 500, 180), kBlack, 0));
    }

    // Presence turning off (present, no cell on this frame): grid lines without cells,
    // the guide still green, the presence line still on.
    void presence_turning_off_keeps_grid_and_green_guide() {
        ui::ScanWindow* win = open(cameras_at({}));
        PresenceResult presence;
        presence.present = true;
        // A 1280x720 frame is fitted to 860x483, so the grid and guide positions worked out for
        // that size apply here too.
        win->camera_panel()._show_frame(cv::Mat(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0)), presence);
        const QImage& img = win->camera_panel().preview_image();
        QCOMPARE(img.size(), QSize(860, 483));
        // Red and blue are the channels to compare, because they differ in this colour (41 and 52)
        // and would trade places if the channel order were wrong.
        const QColor line = img.pixelColor(143, 60);
        QVERIFY2(
            std::abs(line.red() - kGridLine[0]) <= 1 && std::abs(line.blue() - kGridLine[2]) <= 1,
            qPrintable(line.name()));
        // Inside cell (1, 1), away from the lines: black, because no cell is active on this frame.
        QCOMPARE(img.pixelColor(200, 200), QColor(0, 0, 0));
        QCOMPARE(img.pixelColor(34, 24), QColor(34, 197, 94));
        QCOMPARE(testing_support::child<QLabel>(win, "presence_label")->text(),
                 QStringLiteral("Objeto detectado — buscando QR..."));
        QCOMPARE(color_of(testing_support::child<QLabel>(win, "presence_label")),
                 QColor(QStringLiteral("#4ADE80")));
    }

    void presence_line_changes_only_on_a_change() {
        // Uses a marker text to catch writes. If the panel set the label again, even to the text
        // it already should have, the marker would be gone.
        ui::ScanWindow* win = open(cameras_at({}));
        const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
        // Without presence from the start, the line is never touched.
        testing_support::child<QLabel>(win, "presence_label")->setText(QStringLiteral("sin tocar"));
        win->camera_panel()._show_frame(frame, PresenceResult{});
        QCOMPARE(testing_support::child<QLabel>(win, "presence_label")->text(),
                 QStringLiteral("sin tocar"));

        PresenceResult on;
        on.present = true;
        win->camera_panel()._show_frame(frame, on);
        QCOMPARE(testing_support::child<QLabel>(win, "presence_label")->text(),
                 QStringLiteral("Objeto detectado — buscando QR..."));
        // The marker goes back in while presence is on, so the second frame with presence has to
        // leave it alone.
        testing_support::child<QLabel>(win, "presence_label")->setText(QStringLiteral("sin tocar"));
        win->camera_panel()._show_frame(frame, on);
        QCOMPARE(testing_support::child<QLabel>(win, "presence_label")->text(),
                 QStringLiteral("sin tocar"));
        // Going from on to off is a change, so this frame does write, unlike the first frame
        // without presence above.
        win->camera_panel()._show_frame(frame, PresenceResult{});
        QCOMPARE(testing_support::child<QLabel>(win, "presence_label")->text(),
                 QStringLiteral("Sin objeto frente a la cámara"));
        QCOMPARE(color_of(testing_support::child<QLabel>(win, "presence_label")),
                 QColor(QStringLiteral("#94A3B8")));
    }

    // Discovery through the real worker: the preferred camera when found, otherwise the
    // first, and the preference rewritten either way.
    void discovery_applies_the_preference_data() {
        QTest::addColumn<int>("preferred");
        QTest::addColumn<QList<int>>("found");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<int>("index");
        QTest::newRow("preferred found")
            << 2 << QList<int>{0, 2} << QStringLiteral("Cámara 2 (#2)") << 2;
        QTest::newRow("preferred missing")
            << 3 << QList<int>{0, 1} << QStringLiteral("Cámara 0 (#0)") << 0;
        QTest::newRow("none opens")
            << 1 << QList<int>{} << QStringLiteral("Cámara 0 (predeterminada) (#0)") << 0;
    }
    void discovery_applies_the_preference() {
        QFETCH(int, preferred);
        QFETCH(QList<int>, found);
        QFETCH(QString, shown);
        QFETCH(int, index);
        // Must be stored before the window opens, because opening it starts discovery.
        storage::set_preferred_camera(preferred);
        ui::ScanWindow* win = open(cameras_at(std::set<int>(found.begin(), found.end())));
        // The event loop has not run since the window was opened, so the worker's result cannot
        // have been applied yet.
        QCOMPARE(testing_support::child<QComboBox>(win, "cam_combo")->currentText(),
                 QStringLiteral("Detectando..."));
        // An empty result still shows the single default entry, so the expected count never falls
        // below 1.
        const int n = std::max<int>(1, static_cast<int>(found.size()));
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QComboBox>(win, "cam_combo")->count(), n,
                                  10000);
        // The text is awaited as well as the count, since a count of 1 alone does not tell the
        // default entry from the "Detectando..." shown before it.
        QTRY_COMPARE(testing_support::child<QComboBox>(win, "cam_combo")->currentText(), shown);
        QCOMPARE(win->camera_panel().camera_index(), index);
        // In the "preferred missing" row, 3 was stored and cameras 0 and 1 were found, so the
        // stored value is now 0.
        QCOMPARE(storage::get_preferred_camera(), index);
        QCOMPARE(testing_support::child<QLabel>(win, "cam_status")->text(),
                 QStringLiteral("%1 cámara(s) · activa: %2").arg(n).arg(shown));

        // "RECARGAR" runs discovery again; the list is applied once more.
        storage::set_preferred_camera(preferred);
        testing_support::child<QLabel>(win, "cam_status")->setText(QString());
        testing_support::child<QPushButton>(win, "recargar_button")->click();
        QCOMPARE(testing_support::child<QLabel>(win, "cam_status")->text(),
                 QStringLiteral("Detectando cámaras..."));
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QLabel>(win, "cam_status")->text(),
                                  QStringLiteral("%1 cámara(s) · activa: %2").arg(n).arg(shown),
                                  10000);
        // The old preference was stored again before the click, so in the rows where it is not the
        // result, this shows that the second run rewrote it.
        QCOMPARE(storage::get_preferred_camera(), index);
    }

    // List positions are not camera indexes: with cameras 0 and 2, position 1 is camera 2, and it
    // is the 2 that has to be stored.
    void choosing_a_camera() {
        ui::ScanWindow* win = open(cameras_at({0, 2}));
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QComboBox>(win, "cam_combo")->count(), 2,
                                  10000);
        // Puts the status line in the error colour first, so the check below can show that
        // choosing a camera replaces the text and keeps the colour.
        win->_set_status(QStringLiteral("antes"), config::COLOR_ERR);

        testing_support::child<QComboBox>(win, "cam_combo")->setCurrentIndex(1);
        // setCurrentIndex does not emit activated(), the signal for a choice by the user, so the
        // test sends it.
        emit testing_support::child<QComboBox>(win, "cam_combo")->activated(1);
        QCOMPARE(win->camera_panel().camera_index(), 2);
        QCOMPARE(storage::get_preferred_camera(), 2);
        QCOMPARE(testing_support::child<QLabel>(win, "cam_status")->text(),
                 QStringLiteral("Usando: Cámara 2"));
        QCOMPARE(testing_support::child<QLabel>(win, "status_label")->text(),
                 QStringLiteral("Cámara activa: Cámara 2"));
        QCOMPARE(color_of(testing_support::child<QLabel>(win, "status_label")),
                 QColor(QString::fromLatin1(config::COLOR_ERR.data())));

        // A choice that is not among the values changes nothing.
        win->camera_panel()._on_camara_selected(QStringLiteral("Cámara 9 (#9)"));
        QCOMPARE(win->camera_panel().camera_index(), 2);
        QCOMPARE(testing_support::child<QLabel>(win, "cam_status")->text(),
                 QStringLiteral("Usando: Cámara 2"));
    }

    void a_selection_before_any_discovery_is_ignored() {
        // A value that no result here would produce, so any write to the preference during this
        // test would show.
        storage::set_preferred_camera(4);
        ui::ScanWindow* win = open(cameras_at({}));
        win->camera_panel()._on_camara_selected(QStringLiteral("Detectando..."));
        QCOMPARE(testing_support::child<QLabel>(win, "cam_status")->text(),
                 QStringLiteral("Detectando cámaras..."));
        QCOMPARE(storage::get_preferred_camera(), 4);
    }

    // With a decoder, the camera starts and its frames replace the start-up text.
    // Without a camera the preview first says it is starting, then, after a few quiet
    // seconds, that no camera answers; the first frame brings the live image back.
    void no_camera_text_comes_and_goes_data() {
        QTest::addColumn<bool>("opens");
        QTest::newRow("no camera opens") << false;
        QTest::newRow("a camera that opens and sends nothing") << true;
    }
    void no_camera_text_comes_and_goes() {
        QFETCH(bool, opens);
        const QString silent = QStringLiteral(
            "Ninguna cámara responde.\nEl lector físico y la cédula siguen funcionando.");
        // Written by the test and read by the capture side on another thread, hence atomic;
        // shared, because sources may outlast this function.
        auto live = std::make_shared<std::atomic<bool>>(false);
        // Keeps the shortened retry pause of cameras_at and replaces only the way sources are
        // made.
        scanner::CameraScannerOptions o = cameras_at({});
        o.open_source = [live, opens](int index) -> std::unique_ptr<scanner::FrameSource> {
            // There are two kinds of silence. The gated camera opens and withholds its frames,
            // while the flat one looks at `live` when it is created, so only a later attempt to
            // open it can succeed.
            if (opens && index == 0) return std::make_unique<GatedCamera>(live);
            return std::make_unique<FlatCamera>(live->load() && index == 0, cv::Size(640, 480));
        };
        ui::ScanWindow* w = open(o);
        // Short enough to fall within the quiet period: the start-up text must still stand after
        // 1.5 seconds, and only then does the wait for the other text begin.
        QTest::qWait(1500);
        QCOMPARE(testing_support::child<QLabel>(w, "preview")->text(),
                 QStringLiteral("Iniciando cámara..."));
        QTRY_COMPARE_WITH_TIMEOUT(testing_support::child<QLabel>(w, "preview")->text(), silent,
                                  8000);
        QVERIFY(testing_support::child<QLabel>(w, "preview")->pixmap().isNull());
        // From here the gated camera delivers on its next read, and the closed one opens on its
        // next retry, which the capped pause brings soon.
        live->store(true);
        QTRY_VERIFY_WITH_TIMEOUT(!testing_support::child<QLabel>(w, "preview")->pixmap().isNull(),
                                 8000);
        QCOMPARE(testing_support::child<QLabel>(w, "preview")->text(), QString());
    }

    void started_camera_fills_the_preview() {
        ui::ScanWindow* win = open(cameras_at({0}, {1280, 720}));
        if (!win->camera_panel().decoder_available()) QSKIP("built without a QR decoder");
        // Waits on the counter because frames come through the capture and drawing threads. The
        // long limit is only for a slow machine.
        QTRY_VERIFY_WITH_TIMEOUT(win->camera_panel().frames_shown() > 0, 10000);
        QVERIFY(testing_support::child<QLabel>(win, "preview")->text().isEmpty());
        QCOMPARE(testing_support::child<QLabel>(win, "preview")->pixmap().size(), QSize(860, 483));
        QCOMPARE(win->camera_panel().preview_image().pixelColor(430, 240), QColor(120, 80, 40));
    }

    // One drawing thread for as long as the panel lives: a camera that sends nothing for
    // longer than a pause between two cards keeps it, and the panel's end takes it along.
    void drawing_thread_lives_as_long_as_the_panel() {
        // Without /proc, threads_named answers an empty set, which would satisfy the checks for no
        // thread without proving anything.
        if (!std::filesystem::exists("/proc/self/task")) QSKIP("no /proc here");
        ui::ScanWindow* win = open(cameras_at({}));
        // A copy of the sink, not a reference into the panel, because it is called again after the
        // panel has been deleted.
        const auto sink = win->camera_panel().frame_sink();
        const std::uint64_t before = win->camera_panel().frames_shown();
        // The drawing thread does not exist until the first frame is handed over.
        QVERIFY(threads_named(ui::PREVIEW_THREAD_NAME).empty());
        sink(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 0, 0)), PresenceResult{});
        QTRY_COMPARE(win->camera_panel().frames_shown(), before + 1);
        const std::set<std::string> drawer = threads_named(ui::PREVIEW_THREAD_NAME);
        QCOMPARE(drawer.size(), std::size_t{1});
        // A long quiet spell. Comparing ids afterwards catches a thread that ended when idle and
        // was started again, which a count of one would hide.
        QTest::qWait(2500);
        QCOMPARE(threads_named(ui::PREVIEW_THREAD_NAME), drawer);
        sink(cv::Mat(480, 640, CV_8UC3, cv::Scalar(2, 0, 0)), PresenceResult{});
        QTRY_COMPARE(win->camera_panel().frames_shown(), before + 2);
        QCOMPARE(threads_named(ui::PREVIEW_THREAD_NAME), drawer);
        delete master_.data();
        // Checked with no wait after the delete, so the panel has to end its thread before its
        // destruction returns.
        QVERIFY(threads_named(ui::PREVIEW_THREAD_NAME).empty());
        // A frame from a capture thread that outlived the panel starts nothing.
        sink(cv::Mat(480, 640, CV_8UC3, cv::Scalar(3, 0, 0)), PresenceResult{});
        // Time for a wrongly started thread to appear under its name.
        QTest::qWait(50);
        QVERIFY(threads_named(ui::PREVIEW_THREAD_NAME).empty());
    }

    // Frames handed over while the UI thread is busy do not queue: one waits, the newest.
    void preview_hand_off_keeps_only_the_newest_frame() {
        ui::ScanWindow* win = open(cameras_at({}));
        const std::uint64_t before = win->camera_panel().frames_shown();
        // The thread holds its own copy of the sink and does not touch the window. The frames
        // carry their number in the blue channel, so the last one shows as blue 29.
        std::thread capture([sink = win->camera_panel().frame_sink()] {
            for (int i = 0; i < 30; ++i)
                sink(cv::Mat(480, 640, CV_8UC3, cv::Scalar(i, 0, 0)), PresenceResult{});
        });
        // Joining blocks the UI thread, so none of the 30 frames can reach the label in the
        // meantime.
        capture.join();
        // Without letting the UI thread run: the drawing thread works through what waits,
        // and ends with the newest frame drawn and waiting for the UI thread.
        for (int i = 0; i < 1000; ++i) {
            // Empty when no drawn frame is waiting. The picture is already in red, green, blue
            // order, so the newest frame reads (0, 0, 29).
            const std::optional<cv::Mat> drawn = win->camera_panel().preview_waiting();
            if (drawn && drawn->at<cv::Vec3b>(10, 10) == cv::Vec3b(0, 0, 29)) break;
            // A plain sleep and not QTest::qWait, which would run the event loop and take the
            // waiting frame too early. The loop gives up after about ten seconds, and the colour
            // check below then decides.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        QTRY_COMPARE(win->camera_panel().frames_shown(), before + 1);
        // A second frame still in the queue would arrive during this wait and raise the count to
        // before + 2.
        QTest::qWait(100);
        QCOMPARE(win->camera_panel().frames_shown(), before + 1);
        // The point (10, 10) is outside the guide, whose corner for 693x520 is at (27, 26), so it
        // keeps the frame's own colour.
        QCOMPARE(win->camera_panel().preview_image().pixelColor(10, 10), QColor(0, 0, 29));

        // The slot is free again: the next frame is shown too.
        win->camera_panel().frame_sink()(cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 7)),
                                         PresenceResult{});
        QTRY_COMPARE(win->camera_panel().frames_shown(), before + 2);
        // The 7 was in the third channel of the frame, which is red, so it appears first in the
        // QColor.
        QCOMPARE(win->camera_panel().preview_image().pixelColor(10, 10), QColor(7, 0, 0));
    }
};

QTEST_MAIN(CameraPanelTest)
#include "camera_panel_test.moc"
