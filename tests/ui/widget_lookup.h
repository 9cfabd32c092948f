#pragma once
// Tests and benches reach a window's widgets as its own code names them: by object name,
// never through the window's members.

#include <QObject>
#include <QString>
#include <QtGlobal>

namespace testing_support {

// The child of `parent` named `name`; a missing one ends the run, since every check that
// follows would be about nothing.
template <typename T>
T* child(const QObject* parent, const char* name) {
    T* found = parent == nullptr ? nullptr : parent->findChild<T*>(QString::fromLatin1(name));
    if (found == nullptr) qFatal("no widget named %s", name);
    return found;
}

}  // namespace testing_support
