/*
 * Diverts a keyboard-wedge reader's keys to the reader field when another widget of the window has
 * the focus. An application-wide filter sees each key press before its target does, and the time
 * of the last diverted key decides whether the next one continues a reading. Diverted keys are
 * inserted into the field and reported to the ScanFlow, as is the Return that ends them.
 */
#include "ui/reader_keys.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>

#include "config.h"
#include "ui/scan_flow.h"

namespace ui {
namespace {

bool takes_text(const QWidget* widget) {
    // Walks up because the target may be an inner part of an editor; the nearest known editor
    // decides.
    for (const QWidget* w = widget; w != nullptr && !w->isWindow(); w = w->parentWidget()) {
        if (const auto* line = qobject_cast<const QLineEdit*>(w)) return !line->isReadOnly();
        if (const auto* combo = qobject_cast<const QComboBox*>(w)) return combo->isEditable();
        if (qobject_cast<const QAbstractSpinBox*>(w) != nullptr) return true;
        if (const auto* text = qobject_cast<const QTextEdit*>(w)) return !text->isReadOnly();
        if (const auto* plain = qobject_cast<const QPlainTextEdit*>(w)) return !plain->isReadOnly();
    }
    return false;
}

}  // namespace

ReaderKeyRouter::ReaderKeyRouter(ScanFlow& flow, QLineEdit* reader_field, QWidget* window)
    : QObject(&flow), _flow(flow), _field(reader_field), _window(window) {
    qApp->installEventFilter(this);
}

ReaderKeyRouter::~ReaderKeyRouter() {
    // qApp is null once the application object is gone.
    if (qApp != nullptr) qApp->removeEventFilter(this);
}

bool ReaderKeyRouter::belongs_to_window(const QObject* object) const {
    // Follows object parents across window borders, so dialogs parented to the window count too.
    for (const QObject* o = object; o != nullptr; o = o->parent()) {
        if (o == _window) return true;
    }
    return false;
}

bool ReaderKeyRouter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    auto* target = static_cast<QWidget*>(watched);
    // The reader field receives its own keys in the normal way.
    if (target == _field || !belongs_to_window(target)) return false;

    const auto* key = static_cast<QKeyEvent*>(event);
    const double now = _flow.now_ms();
    const bool in_reading = _last_key_ms && now - *_last_key_ms <= config::HID_DEBOUNCE_MS;
    const bool is_return = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    const QString text = key->text();
    const bool printable =
        !text.isEmpty() && text.at(0).isPrint() &&
        (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;

    if (in_reading) {
        if (is_return) {
            // Closed before the handler runs, so keys arriving during it are not taken for this
            // reading.
            _last_key_ms.reset();
            _flow._on_hid_enter();
            return true;
        }
        if (!printable) return false;  // Shift and the like press nothing
    } else {
        if (!printable || text.at(0).isSpace() || takes_text(target)) {
            _last_key_ms.reset();
            // The buttons are never default buttons; Return presses the focused one.
            auto* button = qobject_cast<QPushButton*>(target);
            if (is_return && button != nullptr && button->isEnabled() && !key->isAutoRepeat()) {
                button->click();
                return true;
            }
            return false;
        }
    }
    // Renewed by each key: the limit applies to the gap between keys, not to the whole reading.
    _last_key_ms = now;
    // Moves to the end without selecting, so insert() appends and replaces nothing.
    _field->end(false);
    _field->insert(text);
    _flow._on_hid_key();
    return true;
}

}  // namespace ui
