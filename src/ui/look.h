#pragma once
// The station's look in Qt terms: the Fusion style with a light palette, and the few
// style-sheet pieces that the windows share (coloured labels, filled buttons, cards).

#include <QColor>
#include <QString>

#include <string_view>

class QApplication;
class QImage;
class QLabel;
class QPushButton;
class QWidget;

namespace ui {

inline QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Fusion with a fixed light palette, so a dark desktop theme never reaches the station.
void apply_light_theme(QApplication& app);

// Qt's own Spanish texts (standard buttons, context menus). False when not found.
bool install_spanish_translation(QApplication& app);

// Most characters of a server's or a file's text that a label shows; more would make a
// window taller or wider than a screen.
inline constexpr int MAX_SHOWN_CHARS = 300;
// A person's name, shown on one or two lines.
inline constexpr int MAX_NAME_CHARS = 120;

// Text from the server or a file as a label shows it: at most `max_chars` characters (cut
// with "…"), and runs without a blank longer than a line broken with zero-width spaces
// so that word wrap can fold them.
QString fitted_text(const QString& text, int max_chars = MAX_SHOWN_CHARS);

// A plain-text label (markup in its text is shown as written, never rendered) in `color`
// (empty: the default text colour) at `pixel_size` (0: default).
QLabel* make_label(const QString& text, std::string_view color = {}, int pixel_size = 0,
                   bool bold = false, QWidget* parent = nullptr);
// Changes the text colour of a label, keeping its font.
void set_label_color(QLabel* label, std::string_view color);
// A status line's text (fitted) in `color`; nothing when the label is gone (null).
void set_label(QLabel* label, const QString& text, std::string_view color);

// A button filled with `fill`, white text unless `text_color` is given.
QPushButton* make_button(const QString& text, std::string_view fill, std::string_view hover = {},
                         std::string_view text_color = {}, QWidget* parent = nullptr);

// Paints a widget's own background (not its children's) through its object name.
void set_background(QWidget* widget, std::string_view color, int radius = 0);

// ASSETS_DIR/quira.png; a null image when it is missing or unreadable.
QImage load_logo();

// The logo at `side` x `side`, or null when ASSETS_DIR/quira.png is missing or unreadable.
QLabel* make_logo_label(int side);

}  // namespace ui
