#include "services/pdf_font.h"

#include <QFontDatabase>
#include <QString>
#include <QStringList>

namespace exporting {
namespace {

// Empty until the bundled font is registered.
QString g_family;

QString load(const std::filesystem::path& file) {
    const int id = QFontDatabase::addApplicationFont(QString::fromStdWString(file.wstring()));
    if (id < 0) return {};
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    return families.isEmpty() ? QString() : families.front();
}

}  // namespace

bool register_pdf_font(const std::filesystem::path& assets_dir) {
    g_family.clear();
    const QString regular = load(assets_dir / PDF_FONT_REGULAR_FILE);
    const QString bold = load(assets_dir / PDF_FONT_BOLD_FILE);
    // Both faces or neither: a bold drawn by emboldening the regular face would set the
    // header row wider than the real bold face does.
    if (regular.isEmpty() || bold != regular) return false;
    g_family = regular;
    return true;
}

QFont pdf_base_font() {
    // A character the bundled font lacks is still drawn, from a machine font (font
    // merging is left on): a readable name matters more than the same look everywhere.
    if (!g_family.isEmpty()) return QFont(g_family);
    // Without the bundled font the export still works, with the toolkit's default sans
    // font; its layout then depends on the machine's fonts.
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont);
}

}  // namespace exporting
