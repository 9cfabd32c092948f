// The station's entry point: a windowed program that writes nothing to standard output
// or standard error. It runs the start routine inside the crash guard, one station per
// data directory.

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <filesystem>

#include <opencv2/core/utils/logger.hpp>

#include "config.h"
#include "support/crash_log.h"
#include "support/json_file.h"
#include "support/platform.h"
#include "ui/app.h"

namespace {

void drop_qt_message(QtMsgType, const QMessageLogContext&, const QString&) {}

// Two stations on one data directory would overwrite each other's session and offline
// files; the second one says so and leaves.
bool first_instance() {
    support::ensure_dir(config::DATA_DIR);
    if (platform::acquire_instance_lock(config::DATA_DIR / "station.lock")) return true;
    QMessageBox::information(
        nullptr, QStringLiteral("QUIRA Asistencia"),
        QStringLiteral("QUIRA Asistencia ya está abierta en este equipo. Usa la ventana que "
                       "ya está abierta."));
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    qInstallMessageHandler(drop_qt_message);
    // OpenCV reports every camera index that does not open on standard error.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    config::init_paths();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QUIRA Asistencia"));
    return support::run_guarded([] {
        ui::prepare_toolkit();
        if (!first_instance()) return;
        ui::run_app();
    });
}
