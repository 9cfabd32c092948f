#include "ui/qt_scheduler.h"

#include <QCoreApplication>
#include <QThread>

#include <exception>
#include <utility>

#include "support/crash_log.h"

namespace ui {

void TimerHandle::cancel() {
    if (_timer) {
        _timer->stop();
        _timer->deleteLater();
    }
    _timer.clear();
}

namespace {

// Catches whatever escapes `fn`: on Qt 6 it would otherwise leave exec() and end the
// station mid-shift.
void run_guarded(QObject* context, const support::Task& fn) {
    try {
        fn();
        return;
    } catch (...) {
        support::log_error("Error inesperado en la interfaz (la estación sigue abierta).",
                           std::current_exception());
    }
    try {
        for (QObject* o = context; o != nullptr; o = o->parent()) {
            if (o->metaObject()->indexOfMethod("show_failure(QString)") >= 0) {
                QMetaObject::invokeMethod(o, "show_failure", Qt::DirectConnection,
                                          Q_ARG(QString, QString::fromUtf8(UNEXPECTED_FAILURE)));
                break;
            }
        }
    } catch (...) {
        support::log_error("No se pudo mostrar el error inesperado.", std::current_exception());
    }
}

}  // namespace

TimerHandle schedule_on_ui(QObject* context, int ms, support::Task fn) {
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, context, fn = std::move(fn)]() {
        timer->deleteLater();
        run_guarded(context, fn);
    });
    timer->start(ms < 0 ? 0 : ms);
    return TimerHandle(timer);
}

support::ScheduleAfter make_scheduler(QObject* context) {
    QPointer<QObject> guard(context);
    return [guard](int ms, support::Task fn) {
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) return;
        // Queued through the application object, which lives as long as the loop; the
        // context is checked again on the UI thread, where it can no longer vanish
        // between the check and the call.
        QMetaObject::invokeMethod(
            app,
            [guard, ms, fn = std::move(fn)]() mutable {
                if (!guard) return;
                schedule_on_ui(guard.data(), ms, std::move(fn));
            },
            Qt::QueuedConnection);
    };
}

}  // namespace ui
