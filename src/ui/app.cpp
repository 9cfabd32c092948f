#include "ui/app.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QString>

#include <exception>
#include <string>

#include "api/client.h"
#include "config.h"
#include "services/pdf_font.h"
#include "support/crash_log.h"
#include "support/json_file.h"
#include "support/platform.h"
#include "ui/login_window.h"
#include "ui/look.h"

namespace ui {
namespace {

void toolkit_message(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtFatalMsg && type != QtCriticalMsg) return;
    support::log_error(std::string(type == QtFatalMsg ? "Qt (fatal): " : "Qt (crítico): ") +
                       message.toStdString());
}

void tell(const QString& text) {
    QMessageBox::information(nullptr, QStringLiteral("QUIRA Asistencia"), text);
}

}  // namespace

void log_toolkit_failures() { qInstallMessageHandler(toolkit_message); }

bool claim_station() {
    try {
        support::ensure_dir(config::DATA_DIR);
        if (platform::acquire_instance_lock(config::DATA_DIR / "station.lock")) return true;
        tell(
            QStringLiteral("QUIRA Asistencia ya está abierta en este equipo. Usa la ventana que "
                           "ya está abierta."));
    } catch (...) {
        support::log_error("No se pudo tomar el bloqueo de la estación.", std::current_exception());
        tell(QStringLiteral(
            "QUIRA Asistencia no puede abrirse con esta cuenta: no puede escribir en "
            "su carpeta de datos (station.lock). Pide al administrador del equipo "
            "que añada esta cuenta al grupo de operadores de la estación."));
    }
    return false;
}

void prepare_toolkit() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || app->property("station_prepared").toBool()) return;
    app->setProperty("station_prepared", true);
    apply_light_theme(*app);
    install_spanish_translation(*app);
    if (const QImage logo = load_logo(); !logo.isNull())
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(logo)));
    // On false the PDF export falls back to the toolkit's default sans font.
    exporting::register_pdf_font(config::ASSETS_DIR);
}

void run_app() {
    prepare_toolkit();
    // Never deleted: detached workers (probes, look-ups, synchronisations, list loads)
    // may still be inside a request when the loop ends, and they hold it by reference.
    // It is closed below and the process ends right after.
    auto* client = new api::ApiClient();
    run_station(*client);
    client->close();
}

void run_station(api::ApiClient& api) {
    // The end of the program is the login window's destruction, not its hiding.
    QApplication::setQuitOnLastWindowClosed(false);
    auto* login = new LoginWindow(api);
    login->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(login, &QObject::destroyed, qApp, [] { QCoreApplication::exit(0); });
    login->show();
    QApplication::exec();
}

}  // namespace ui
