// The camera panel as the Linux station gets it: from the camera module, through the
// host's functions, with fake frame sources; and the panel in its place when the module
// cannot serve. This test links the loader, not the panel.

#include <QComboBox>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "scanner/frame_source.h"
#include "ui/app.h"
#include "ui/camera_view.h"
#include "widget_lookup.h"

namespace {

const QString kUnavailable =
    QStringLiteral("Cámara no disponible.\nEl lector físico y la cédula siguen funcionando.");

// A camera that shows one flat colour, or does not open.
class FlatCamera : public scanner::FrameSource {
public:
    explicit FlatCamera(bool opened) : opened_(opened) {}
    bool is_opened() const override { return opened_; }
    bool set(int, double) override { return true; }
    bool read(cv::Mat& frame) override {
        if (!opened_) return false;
        // OpenCV order is blue, green, red, so this colour appears in the preview as QColor(120,
        // 80, 40).
        frame = cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
        return true;
    }
    void release() override { opened_ = false; }

private:
    bool opened_;
};

// What the panel told its host.
struct Told {
    // Held both where the host functions append and where the test reads the two lists, so the
    // checks do not depend on which thread calls the host.
    std::mutex mutex;
    std::vector<int> kept;
    std::vector<QString> chosen;
    int schedulers = 0;
};

// Takes the station's own host and swaps the parts a test must control: the cameras that open, the
// stored preference, and the places where choices are reported. The callbacks share ownership of
// `told`, so a late call still has a valid record to write to.
ui::CameraViewHost host_for(std::set<int> cameras, int preferred,
                            const std::shared_ptr<Told>& told) {
    scanner::CameraScannerOptions camera;
    camera.open_source = [cameras](int index) -> std::unique_ptr<scanner::FrameSource> {
        // An index outside the set still gets a source, one that reports itself closed; discovery
        // therefore meets a camera that fails to open, not a null pointer.
        return std::make_unique<FlatCamera>(cameras.count(index) > 0);
    };
    ui::CameraViewHost host = ui::station_camera_host(
        std::move(camera), [](const std::string&) {},
        [told](const QString& label) {
            const std::lock_guard lock(told->mutex);
            told->chosen.push_back(label);
        });
    host.preferred_camera = [preferred] { return preferred; };
    host.set_preferred_camera = [told](int index) {
        const std::lock_guard lock(told->mutex);
        told->kept.push_back(index);
    };
    // Copied before the member is replaced: the wrapper calls this copy, and calling
    // host.make_scheduler from inside it would mean calling itself.
    auto station_scheduler = host.make_scheduler;
    host.make_scheduler = [told, station_scheduler](QObject* context) {
        ++told->schedulers;
        return station_scheduler(context);
    };
    return host;
}

}  // namespace

class CameraModuleTest : public QObject {
    Q_OBJECT

private:
    // The panel is a child of this widget, so deleting the widget in cleanup() deletes the panel
    // too.
    QPointer<QWidget> parent_;
    // A file named as a module that is none; removed at the end.
    std::filesystem::path not_a_module_ =
        std::filesystem::temp_directory_path() /
        ("quira-camera-module-test-" + std::to_string(QCoreApplication::applicationPid()) + ".so");

private slots:
    void initTestCase() { ui::prepare_toolkit(); }
    void cleanupTestCase() {
        std::error_code ec;
        std::filesystem::remove(not_a_module_, ec);
    }
    void init() { parent_ = new QWidget; }
    void cleanup() {
        delete parent_.data();
        // Lets events that were queued before the deletion run now, with the panel gone, instead
        // of during the next test.
        QTest::qWait(20);
    }

    // Cameras 1 and 3 open and the host prefers 3, which is second in the list; a panel that
    // ignored the preference would show camera 1 instead.
    void the_module_builds_the_panel_through_the_host() {
        auto told = std::make_shared<Told>();
        ui::CameraView* view = ui::make_camera_view_from(STATION_TEST_CAMERA_MODULE, parent_,
                                                         host_for({1, 3}, 3, told));
        QWidget* panel = view->widget();
        QCOMPARE(panel->objectName(), QStringLiteral("camera_panel"));
        QCOMPARE(panel->parent(), parent_.data());
        QCOMPARE(told->schedulers, 1);

        // Discovery on the module's worker, the preference from the host, the choice kept
        // through the host.
        view->_cargar_camaras();
        auto* combo = testing_support::child<QComboBox>(panel, "cam_combo");
        // Discovery finishes on another thread, so this runs the event loop until both entries are
        // in the list.
        QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 2, 10000);
        QCOMPARE(combo->currentText(), QStringLiteral("Cámara 3 (#3)"));
        {
            const std::lock_guard lock(told->mutex);
            // The choice is written back even when it equals the preference the host gave.
            QCOMPARE(told->kept, std::vector<int>{3});
        }
        // Setting the index from code does not emit activated(), which Qt keeps for the user's
        // choice, so the signal is sent by hand. Position 0 is camera 1, and the kept list grows
        // from {3} to {3, 1}.
        combo->setCurrentIndex(0);
        emit combo->activated(0);
        {
            const std::lock_guard lock(told->mutex);
            QCOMPARE(told->kept, (std::vector<int>{3, 1}));
            QCOMPARE(told->chosen, std::vector<QString>{QStringLiteral("Cámara 1")});
        }

        // The module's capture thread and drawing thread reach the preview.
        view->_start_camera();
        auto* preview = testing_support::child<QLabel>(panel, "preview");
        if (preview->text().startsWith(QStringLiteral("zxing-cpp"))) {
            QSKIP("built without a QR decoder: the panel does not start the camera");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!preview->pixmap().isNull(), 10000);
        const QImage shown = preview->pixmap().toImage();
        // The centre lies clear of the corner guide, so it shows the camera's own colour, with the
        // channels turned from blue-green-red to red-green-blue.
        QCOMPARE(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(120, 80, 40));
        view->stop();
    }

    void a_module_that_cannot_serve_leaves_the_reader_data() {
        QTest::addColumn<QString>("module");
        // Plain text under a .so name: the path exists, but the loader has to refuse the contents.
        // The "missing" row uses a sibling path that is never created.
        std::ofstream(not_a_module_) << "no es un módulo\n";
        const auto missing =
            not_a_module_.parent_path() / ("missing-" + not_a_module_.filename().string());
        QTest::newRow("missing") << QString::fromStdString(missing.string());
        QTest::newRow("not a shared object") << QString::fromStdString(not_a_module_.string());
        // A real module of the station, without the panel's functions.
        QTest::newRow("another module") << QStringLiteral(STATION_TEST_CAPTURE_MODULE);
    }
    void a_module_that_cannot_serve_leaves_the_reader() {
        QFETCH(QString, module);
        auto told = std::make_shared<Told>();
        ui::CameraView* view =
            ui::make_camera_view_from(module.toStdString(), parent_, host_for({0}, 0, told));
        QWidget* panel = view->widget();
        QCOMPARE(panel->objectName(), QStringLiteral("camera_unavailable"));
        QCOMPARE(panel->parent(), parent_.data());
        QCOMPARE(testing_support::child<QLabel>(panel, "preview")->text(), kUnavailable);
        view->_cargar_camaras();
        view->_start_camera();
        // Gives anything those two calls might have started time to show itself before the checks.
        QTest::qWait(100);
        view->stop();
        const std::lock_guard lock(told->mutex);
        // Camera 0 would open and is also the preferred one, so a discovery that ran would have
        // left an entry here.
        QVERIFY(told->kept.empty());
        QCOMPARE(testing_support::child<QLabel>(panel, "preview")->text(), kUnavailable);
    }
};

QTEST_MAIN(CameraModuleTest)
#include "camera_module_test.moc"
