#include "ui/app.h"

#include <QApplication>
#include <QIcon>

#include "api/client.h"
#include "config.h"
#include "services/pdf_font.h"
#include "ui/login_window.h"
#include "ui/look.h"

namespace ui {

void prepare_toolkit() {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || app->property("station_prepared").toBool()) return;
    app->setProperty("station_prepared", true);
    apply_light_theme(*app);
    install_spanish_translation(*app);
    const QIcon icon(QString::fromStdWString((config::ASSETS_DIR / "quira.png").wstring()));
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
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
