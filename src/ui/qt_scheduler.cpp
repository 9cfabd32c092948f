#include "ui/qt_scheduler.h"

#include <QCoreApplication>
#include <QThread>

#include <utility>

namespace ui {

void TimerHandle::cancel() {
    if (timer_) {
        timer_->stop();
        timer_->deleteLater();
    }
    timer_.clear();
}

TimerHandle schedule_on_ui(QObject* context, int ms, support::Task fn) {
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)]() {
        timer->deleteLater();
        fn();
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
