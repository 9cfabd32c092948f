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

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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

// What a worker's failure is told with: the exception's text, or `otherwise` when it
// had none (see run_worker).
inline std::string failure_text(std::string_view what, std::string_view otherwise) {
    return std::string(what.empty() ? otherwise : what);
}

// Runs `task` on a detached worker and hands what it gives to `on_done` on the UI thread
// through `hand_back` (from make_scheduler, so a result for a window that is gone is
// dropped). A failure escaping `task` is turned, on the worker, into `failed(what)`'s
// result: `what` is the exception's text, empty for one that is not a std::exception.
// The worker touches nothing but what `task` and `failed` capture, so they capture their
// inputs by value. Starting the thread may throw std::system_error on the caller's thread.
template <typename Task, typename Failed, typename Done>
void run_worker(support::ScheduleAfter hand_back, Task task, Failed failed, Done on_done) {
    std::thread([hand_back = std::move(hand_back), task = std::move(task),
                 failed = std::move(failed), on_done = std::move(on_done)]() mutable {
        using Result = std::invoke_result_t<Task&>;
        std::optional<Result> result;
        try {
            try {
                result.emplace(task());
            } catch (const std::exception& e) {
                result.emplace(failed(std::string_view(e.what())));
            } catch (...) {
                result.emplace(failed(std::string_view()));
            }
            hand_back(0, [on_done = std::move(on_done), result = std::move(*result)]() mutable {
                on_done(std::move(result));
            });
        } catch (...) {
            // Nothing to tell it to: the failure's own text or the hand-off failed.
        }
    }).detach();
}

}  // namespace ui
