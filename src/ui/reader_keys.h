#pragma once
// A keyboard-wedge reader types into whatever holds the keyboard. While another widget
// of the scan window or one of its dialogs, alerts or panels holds it, the reader's keys
// are taken out of the key stream before that widget sees them and go to the reader
// field, so that a reading never presses a button, closes a dialog or is lost.
//
// A reading is recognised by its first key: a printable character (not a space) aimed at
// a widget that takes no text. Until the keys pause for longer than the debouncer's
// quiet time, every printable key and the Return that ends the reading belong to it.
// Outside a reading the operator's own keys pass: Tab, Space, Escape, and Return on a
// focused button, which presses it. Text fields other than the reader field (the cédula,
// the records filters) keep the keys typed into them.

#include <QObject>

#include <optional>

namespace ui {

class ScanWindow;

class ReaderKeyRouter : public QObject {
public:
    // Watches the whole application while `window` lives.
    explicit ReaderKeyRouter(ScanWindow* window);
    ~ReaderKeyRouter() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool belongs_to_window(const QObject* object) const;

    ScanWindow* _window;
    // Time (window clock) of the last key taken for a reading; none outside a reading.
    std::optional<double> _last_key_ms;
};

}  // namespace ui
