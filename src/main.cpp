// The station's entry point: a windowed program that writes nothing to standard output
// or standard error. It runs the start routine inside the crash guard, one station per
// data directory.

#include <QApplication>

#include "config.h"
#include "support/crash_log.h"
#include "support/platform.h"
#include "ui/app.h"

int main(int argc, char* argv[]) {
    // Before any thread starts: the bound holds for every arena made after it.
    platform::limit_allocator_arenas(config::MALLOC_ARENAS);
    config::init_paths();
    platform::share_new_files_with_group();
    ui::log_toolkit_failures();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QUIRA Asistencia"));
    return support::run_guarded([] {
        ui::prepare_toolkit();
        // Two stations on one data folder would overwrite each other's files.
        if (!ui::claim_station()) return;
        ui::run_app();
    });
}
