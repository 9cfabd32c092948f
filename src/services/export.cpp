#include "services/export.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>
#include <string>

#include "config.h"
#include "support/iso8601.h"
#include "support/platform.h"
#include "support/time_fmt.h"

namespace fs = std::filesystem;

namespace exporting {
namespace {

constexpr std::size_t kMinColumnWidth = 12;
constexpr std::size_t kMaxColumnWidth = 40;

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
    SheetWriter(lxw_worksheet* ws, std::string file) : ws_(ws), file_(std::move(file)) {}

    void text(lxw_row_t row, lxw_col_t col, const std::string& value, lxw_format* fmt) {
        // write_string never reads a leading "=", "+", "-" or "@" as a formula.
        check(worksheet_write_string(ws_, row, col, value.c_str(), fmt), failure());
        note_width(col, value);
    }

    // A record's member, stored with the type it came with (text stays text).
    void value(lxw_row_t row, lxw_col_t col, const Json& v) {
        if (v.is_number()) {
            check(worksheet_write_number(ws_, row, col, v.get<double>(), nullptr), failure());
            note_width(col, text_form(v));
        } else if (v.is_boolean()) {
            check(worksheet_write_boolean(ws_, row, col, v.get<bool>() ? 1 : 0, nullptr),
                  failure());
            note_width(col, text_form(v));
        } else {
            const std::string s = text_form(v);
            if (!s.empty()) text(row, col, s, nullptr);
        }
    }

    void set_widths() {
        for (lxw_col_t c = 0; c < widths_.size(); ++c) {
            const std::size_t w = std::clamp(widths_[c] + 2, kMinColumnWidth, kMaxColumnWidth);
            check(worksheet_set_column(ws_, c, c, static_cast<double>(w), nullptr), failure());
        }
    }

private:
    std::string failure() const { return "No se pudo escribir " + file_; }

    void note_width(lxw_col_t col, const std::string& s) {
        if (col < widths_.size()) widths_[col] = std::max(widths_[col], utf8_length(s));
    }

    lxw_worksheet* ws_;
    std::string file_;
    std::array<std::size_t, kColumnCount> widths_{};
};

}  // namespace

const Json& member(const Json& row, std::string_view key) {
    static const Json kNull;
    if (!row.is_object()) return kNull;
    const auto it = row.find(key);
    return it == row.end() ? kNull : *it;
}

std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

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
    const fs::path dir = config::DATA_DIR / "exports";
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
    std::string iso;
    iso.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == 'Z') iso += "+00:00";
        else iso += c;
    }
    if (const auto parsed = support::parse_iso8601(iso)) return support::format_dmy_hm(*parsed);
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
    const std::string file = path_text(
        dir / ("registros_" + support::format_local_now("%Y%m%d_%H%M%S") + ".xlsx"));

    WorkbookPtr wb(workbook_new_opt(file.c_str(), &options));
    if (!wb) throw std::runtime_error("No se pudo crear el libro " + file);
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "Registros");
    lxw_format* title_fmt = workbook_add_format(wb.get());
    lxw_format* bold_fmt = workbook_add_format(wb.get());
    if (!ws || !title_fmt || !bold_fmt) throw std::runtime_error("No se pudo crear el libro " + file);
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
            if (kColumns[c].is_time) sheet.value(row, c, Json(_fmt_dt(v)));
            else sheet.value(row, c, v);
        }
        ++row;
    }
    sheet.set_widths();

    // workbook_close frees the workbook whatever it returns.
    check(workbook_close(wb.release()), "No se pudo guardar " + file);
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
