#pragma once
// How core code hands work to the UI thread: schedule_after(ms, fn) runs fn on that
// thread after ms milliseconds (0: as soon as its loop is free). The UI supplies the
// real one (ui/qt_scheduler); tests supply a manual one.

#include <functional>

namespace support {

using Task = std::function<void()>;
using ScheduleAfter = std::function<void(int ms, Task fn)>;

}  // namespace support
