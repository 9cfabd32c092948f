#include "services/export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#endif

#include "config.h"
#include "support/iso8601.h"
#include "support/platform.h"
#include "support/time_fmt.h"

namespace fs = std::filesystem;

namespace exporting {
namespace {

constexpr std::size_t kMinColumnWidth = 12;
constexpr std::size_t kMaxColumnWidth = 40;
// Excel's limit for one cell's text, in UTF-16 units as Excel counts them.
constexpr std::size_t kMaxCellUnits = 32767;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";     // U+2026

// The next code point of UTF-8 `s` at `i` and its length in bytes; nothing for a
// malformed, overlong or surrogate sequence.
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

bool xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

}  // namespace

std::string _cell_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Offset in `out` after the last character that still leaves room for the ellipsis.
    std::size_t fits_with_ellipsis = 0;
    std::size_t units = 0;
    const std::size_t room = kMaxCellUnits - 1;
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = next_code_point(text, i);
        std::string_view piece = kReplacement;
        char32_t c = 0xFFFD;
        if (cp && xml_char(cp->first)) {
            c = cp->first;
            piece = text.substr(i, cp->second);
        }
        i += cp ? cp->second : 1;
        units += c >= 0x10000 ? 2 : 1;
        if (units > kMaxCellUnits) {
            out.resize(fits_with_ellipsis);
            out += kEllipsis;
            return out;
        }
        out += piece;
        if (units <= room) fits_with_ellipsis = out.size();
    }
    return out;
}

namespace {

std::string path_text(const fs::path& p) {
    const std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

struct WorkbookFree {
    void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

// Turns a libxlsxwriter status into the exception the records panel shows.
void check(lxw_error err, const std::string& what) {
    if (err != LXW_NO_ERROR) throw std::runtime_error(what + ": " + lxw_strerror(err));
}

class SheetWriter {
public:
    SheetWriter(lxw_worksheet* ws, std::string file) : _ws(ws), _file(std::move(file)) {}

    void text(lxw_row_t row, lxw_col_t col, const std::string& value, lxw_format* fmt) {
        const std::string cell = _cell_text(value);
        // write_string never reads a leading "=", "+", "-" or "@" as a formula.
        check(worksheet_write_string(_ws, row, col, cell.c_str(), fmt), failure());
        note_width(col, cell);
    }

    // A record's member, stored with the type it came with (text stays text).
    void value(lxw_row_t row, lxw_col_t col, const Json& v) {
        if (v.is_number()) {
            check(worksheet_write_number(_ws, row, col, v.get<double>(), nullptr), failure());
            note_width(col, text_form(v));
        } else if (v.is_boolean()) {
            check(worksheet_write_boolean(_ws, row, col, v.get<bool>() ? 1 : 0, nullptr),
                  failure());
            note_width(col, text_form(v));
        } else {
            const std::string s = text_form(v);
            if (!s.empty()) text(row, col, s, nullptr);
        }
    }

    void set_widths() {
        for (std::size_t c = 0; c < _widths.size(); ++c) {
            const std::size_t w = std::clamp(_widths[c] + 2, kMinColumnWidth, kMaxColumnWidth);
            const auto col = static_cast<lxw_col_t>(c);
            check(worksheet_set_column(_ws, col, col, static_cast<double>(w), nullptr), failure());
        }
    }

private:
    std::string failure() const { return "No se pudo escribir " + _file; }

    void note_width(lxw_col_t col, const std::string& s) {
        if (col < _widths.size()) _widths[col] = std::max(_widths[col], utf8_length(s));
    }

    lxw_worksheet* _ws;
    std::string _file;
    std::array<std::size_t, kColumnCount> _widths{};
};

}  // namespace

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::string utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == n) {
            return std::string(text.substr(0, i));
        }
    }
    return std::string(text);
}

fs::path _exports_dir() {
    fs::path dir = config::DATA_DIR / "exports";
    support::ensure_dir(dir);
    return dir;
}

std::string _fmt_dt(const Json& value, std::size_t cut) {
    if (value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
        (value.is_number() && value.get<double>() == 0.0)) {
        return {};
    }
    const std::string text = text_form(value);
    if (text.empty()) return {};
    if (const auto parsed = support::parse_iso8601_z(text)) return support::format_dmy_hm(*parsed);
    return utf8_prefix(text, cut);
}

std::string export_excel(const Json& rows, std::string_view filtros) {
    const fs::path dir = _exports_dir();
    // libxlsxwriter's default temporary directory on Windows is the drive's root, which
    // needs administrator rights; the data directory is always ours to write.
    std::string tmpdir = path_text(config::DATA_DIR);
    lxw_workbook_options options{};
    options.tmpdir = tmpdir.data();

    const std::string generado = "Generado: " + support::format_local_now("%d/%m/%Y %H:%M:%S");
    // libxlsxwriter wants the name up front; nothing is written until workbook_close.
    const fs::path target =
        dir / ("registros_" + support::format_local_now("%Y%m%d_%H%M%S") + ".xlsx");
    std::string file = path_text(target);
#ifdef _WIN32
    // A spreadsheet program, a backup or a sync client may hold the file being replaced:
    // the workbook is written beside it under a name of its own and put in place by the
    // replace that waits for a busy file.
    static std::atomic<unsigned> staged_count{0};
    const fs::path staged = dir / (".registros.tmp-" + std::to_string(::_getpid()) + "-" +
                                   std::to_string(staged_count.fetch_add(1)) + ".xlsx");
    const std::string written = path_text(staged);
#else
    const std::string& written = file;
#endif

    WorkbookPtr wb(workbook_new_opt(written.c_str(), &options));
    if (!wb) throw std::runtime_error("No se pudo crear el libro " + file);
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "Registros");
    lxw_format* title_fmt = workbook_add_format(wb.get());
    lxw_format* bold_fmt = workbook_add_format(wb.get());
    if (!ws || !title_fmt || !bold_fmt)
        throw std::runtime_error("No se pudo crear el libro " + file);
    format_set_bold(title_fmt);
    format_set_font_size(title_fmt, 14);
    format_set_bold(bold_fmt);

    SheetWriter sheet(ws, file);
    lxw_row_t row = 0;
    sheet.text(row++, 0, std::string(kTitle), title_fmt);
    sheet.text(row++, 0, generado, nullptr);
    if (!filtros.empty()) sheet.text(row++, 0, "Filtros: " + std::string(filtros), nullptr);
    ++row;  // the empty row
    for (lxw_col_t c = 0; c < kColumnCount; ++c) {
        sheet.text(row, c, std::string(kColumns[c].title), bold_fmt);
    }
    ++row;
    for (const Json& r : rows) {
        for (lxw_col_t c = 0; c < kColumnCount; ++c) {
            const Json& v = member(r, kColumns[c].key);
            if (kColumns[c].is_time)
                sheet.value(row, c, Json(_fmt_dt(v)));
            else
                sheet.value(row, c, v);
        }
        ++row;
    }
    sheet.set_widths();

    // workbook_close frees the workbook whatever it returns.
    const lxw_error closed = workbook_close(wb.release());
#ifdef _WIN32
    if (closed != LXW_NO_ERROR) {
        std::error_code ec;
        fs::remove(staged, ec);
    }
#endif
    check(closed, "No se pudo guardar " + file);
#ifdef _WIN32
    try {
        platform::replace_file(staged, target);
    } catch (const std::system_error& e) {
        std::error_code ec;
        fs::remove(staged, ec);
        throw std::runtime_error("No se pudo guardar " + file + ": " + e.what());
    }
#endif
    return file;
}

void open_file(const fs::path& path) {
    try {
        platform::open_with_default_app(path);
    } catch (...) {
        // Opening the exported file is a convenience; the file is written either way.
    }
}

}  // namespace exporting
