#pragma once
// The font the PDF export draws with. The station brings its own (Liberation Sans,
// metric-compatible with Helvetica and Arial) so that an export is laid out the same on
// every machine, whatever fonts the machine happens to have. UI thread only.

#include <QFont>

#include <filesystem>

namespace exporting {

// The bundled font's files, looked for in the assets folder.
inline constexpr const char* PDF_FONT_REGULAR_FILE = "LiberationSans-Regular.ttf";
inline constexpr const char* PDF_FONT_BOLD_FILE = "LiberationSans-Bold.ttf";

// Registers the bundled font (regular and bold) from `assets_dir` with the toolkit's font
// database and makes it the export's font. Needs a QGuiApplication. On false (a file
// missing or unreadable) the export uses the toolkit's default sans font instead.
bool register_pdf_font(const std::filesystem::path& assets_dir);

// The export's font at the toolkit's default size: the bundled family once registered,
// else the toolkit's default sans font.
QFont pdf_base_font();

}  // namespace exporting
