/*
 * Gives the application one light appearance and makes the labels, buttons and logo its windows
 * are built from. Colours come as text, mostly from config, and end up either in the application
 * palette or in a small style sheet on a single widget. Setting a sheet replaces the widget's
 * previous one, so a colour can be changed repeatedly without rules piling up. Text of unknown
 * length goes through fitted_text, which set_label applies itself and make_label does not.
 */
#include "ui/look.h"

#include <algorithm>

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLibraryInfo>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTranslator>

#include "config.h"

namespace ui {

void apply_light_theme(QApplication& app) {
    // Fusion draws from the palette on every platform, whereas native styles may ignore parts of
    // it.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QColor text(qs(config::COLOR_TEXT));
    const QColor accent(qs(config::COLOR_ACCENT));
    QPalette p;
    p.setColor(QPalette::Window, QColor(qs(config::COLOR_BG)));
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, Qt::white);
    p.setColor(QPalette::AlternateBase, QColor(0xF8, 0xFA, 0xFC));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor(qs(config::COLOR_MUTED)));
    p.setColor(QPalette::Button, QColor(0xE2, 0xE8, 0xF0));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::ToolTipBase, Qt::white);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::Light, Qt::white);
    p.setColor(QPalette::Midlight, QColor(0xE2, 0xE8, 0xF0));
    p.setColor(QPalette::Mid, QColor(0xCB, 0xD5, 0xE1));
    p.setColor(QPalette::Dark, QColor(0x94, 0xA3, 0xB8));
    p.setColor(QPalette::Shadow, QColor(0x47, 0x55, 0x69));
    const QColor muted(qs(config::COLOR_MUTED));
    // setColor without a group writes the role for all groups, so these disabled colours must come
    // after the general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, muted);
    p.setColor(QPalette::Disabled, QPalette::Text, muted);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, muted);
    app.setPalette(p);
}

bool install_spanish_translation(QApplication& app) {
    // Installing a translator does not pass its ownership to Qt, so the application is made its
    // parent to keep it alive while in use.
    auto* translator = new QTranslator(&app);
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // A deployed build carries its translations beside the executable instead.
    if (translator->load(QStringLiteral("qtbase_es"), dir) ||
        translator->load(QStringLiteral("qtbase_es"), QCoreApplication::applicationDirPath() +
                                                          QStringLiteral("/translations"))) {
        app.installTranslator(translator);
        return true;
    }
    delete translator;
    return false;
}

// Cuts text to max_chars and then adds invisible break points so that a label can wrap long runs.
// The break points are not counted in max_chars: an uncut run of 100 letters gets one after the
// 40th and one after the 80th, making 102 characters.
QString fitted_text(const QString& text, int max_chars) {
    // Longest run of characters without a break opportunity that a label keeps whole.
    constexpr int kLongestRun = 40;
    QString cut = text;
    if (cut.size() > max_chars) {
        // One place is kept for the ellipsis: with max_chars 5, "abcdefg" becomes "abcd" plus the
        // ellipsis. A limit of 0 still yields the ellipsis alone.
        cut.truncate(std::max(0, max_chars - 1));
        // If the cut fell inside a surrogate pair, the leftover first half is dropped, as it is no
        // valid character by itself.
        if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);
        cut += QChar(0x2026);
    }
    QString out;
    out.reserve(cut.size() + cut.size() / kLongestRun);
    int run = 0;
    for (qsizetype i = 0; i < cut.size(); ++i) {
        const QChar c = cut[i];
        out += c;
        run = c.isSpace() ? 0 : run + 1;
        // A break here would separate the two halves of a pair, so it waits for the next unit and
        // the run may reach 41.
        const bool splits_pair = i + 1 < cut.size() && cut[i + 1].isLowSurrogate();
        // No break is added after the last character, so a run of exactly 40 at the end stays
        // unchanged.
        if (run >= kLongestRun && !splits_pair && i + 1 < cut.size()) {
            out += QChar(0x200B);
            run = 0;
        }
    }
    return out;
}

QLabel* make_label(const QString& text, std::string_view color, int pixel_size, bool bold,
                   QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // By default a QLabel guesses whether its text is rich text; fixed to plain, markup in a
    // message is shown literally.
    label->setTextFormat(Qt::PlainText);
    if (pixel_size > 0 || bold) {
        // Starts from the label's own font so that only the requested size or weight changes; a
        // size of 0 keeps the default.
        QFont font = label->font();
        if (pixel_size > 0) font.setPixelSize(pixel_size);
        if (bold) font.setWeight(QFont::Bold);
        label->setFont(font);
    }
    if (!color.empty()) set_label_color(label, color);
    return label;
}

void set_label_color(QLabel* label, std::string_view color) {
    label->setStyleSheet(QStringLiteral("color: %1;").arg(qs(color)));
}

void set_label(QLabel* label, const QString& text, std::string_view color) {
    // A null label is skipped, so callers need not test for one.
    if (label == nullptr) return;
    label->setText(fitted_text(text));
    set_label_color(label, color);
}

QPushButton* make_button(const QString& text, std::string_view fill, std::string_view hover,
                         std::string_view text_color, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    const QString fg = qs(text_color.empty() ? config::COLOR_WHITE : text_color);
    QString sheet = QStringLiteral(
                        "QPushButton { background-color: %1; color: %2; border: none;"
                        " border-radius: 6px; padding: 4px 10px; }"
                        "QPushButton:disabled { color: #CBD5E1; }")
                        .arg(qs(fill), fg);
    // With no hover colour the button keeps its fill under the pointer.
    if (!hover.empty()) {
        sheet += QStringLiteral("QPushButton:hover { background-color: %1; }").arg(qs(hover));
    }
    button->setStyleSheet(sheet);
    button->setCursor(Qt::PointingHandCursor);
    // A click leaves the keyboard focus where it was: taken from the reader field, the
    // next card a keyboard-wedge reader types would be lost.
    button->setFocusPolicy(Qt::TabFocus);
    // Never a default button: the Return that ends a reader's text would press it.
    button->setAutoDefault(false);
    button->setDefault(false);
    return button;
}

// The widget's object name must already be set, because the rule selects by it; that selector also
// keeps the background from spreading to child widgets. A plain QWidget paints a style sheet
// background only with WA_StyledBackground on.
void set_background(QWidget* widget, std::string_view color, int radius) {
    widget->setAttribute(Qt::WA_StyledBackground, true);
    widget->setStyleSheet(QStringLiteral("#%1 { background-color: %2; border-radius: %3px; }")
                              .arg(widget->objectName(), qs(color))
                              .arg(radius));
}

QImage load_logo() {
    // The wide string keeps non-ASCII directory names intact on Windows.
    const QString path = QString::fromStdWString((config::ASSETS_DIR / "quira.png").wstring());
    // A missing logo is no failure, and the reader would warn about it.
    if (!QFileInfo::exists(path)) return {};
    QImageReader reader(path, "png");
    // Told the format and kept from guessing, the reader uses Qt's own PNG decoder alone:
    // guessing loads and relocates every image-format plugin (SVG, GIF, ICO, JPEG) at
    // start, a few milliseconds of a start that takes about forty.
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

// Returns null when there is no usable image, so callers must check. The label has no parent until
// a layout in a widget adopts it, and an image that is not square is stretched to fit.
QLabel* make_logo_label(int side) {
    const QImage image = load_logo();
    if (image.isNull()) return nullptr;
    auto* label = new QLabel;
    label->setObjectName(QStringLiteral("logo"));
    label->setFixedSize(side, side);
    label->setPixmap(QPixmap::fromImage(
        image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
    return label;
}

}  // namespace ui
