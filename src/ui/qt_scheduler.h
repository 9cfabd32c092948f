#pragma once
// The one place where core callbacks meet the Qt event loop. schedule_after(ms, fn)
// from any thread runs fn on the main (UI) thread after ms milliseconds, unless the
// context object has been destroyed by then: a hand-off to a closed window is dropped
// without touching it.
//
// It is also the one place where a failure escaping UI work is caught: the failure goes
// to error.log, the event loop keeps running, and the nearest object from the context
// upward that has a show_failure(QString) invokable shows the generic message.

#include <QObject>
#include <QPointer>
#include <QTimer>

#include "support/scheduler.h"

namespace ui {

// A timer armed on the UI thread; cancel() stops it if it has not fired yet.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(QTimer* timer) : _timer(timer) {}
    void cancel();
    bool active() const { return _timer && _timer->isActive(); }

private:
    QPointer<QTimer> _timer;
};

// What the operator is told when UI work fails unexpectedly.
inline constexpr const char* UNEXPECTED_FAILURE =
    "Ocurrió un error inesperado y la acción no se completó. Inténtalo de nuevo.";

// Runs fn on the UI thread after ms milliseconds while `context` lives. Must be called
// on the UI thread; returns a handle that can cancel it.
TimerHandle schedule_on_ui(QObject* context, int ms, support::Task fn);

// A ScheduleAfter for core code, callable from any thread: the call is queued to the UI
// thread, which then arms a single-shot timer tied to `context`.
support::ScheduleAfter make_scheduler(QObject* context);

}  // namespace ui
