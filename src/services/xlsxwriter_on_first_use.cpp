// The libxlsxwriter functions the XLSX export calls, for an executable that does not name
// libxlsxwriter: each opens the library on its first call (support/first_use_library.h)
// and passes the call on. Linked into the station on Linux in place of the library, which
// brings minizip and OpenSSL's libcrypto with it.

#include <xlsxwriter.h>

#include "support/first_use_library.h"

namespace {

// The static is built when the first forwarder runs, not at program start, and C++ guarantees that
// concurrent first calls build it once. Every look-up below goes through this one object.
support::FirstUseLibrary& xlsxwriter_library() {
    static support::FirstUseLibrary library(STATION_XLSXWRITER_SONAME);
    return library;
}

// F is a function type, taken by decltype from the xlsxwriter.h declaration, so the F* returned
// has the header's exact signature. The compiler can't check the name string against F: a string
// naming another function would still compile and be called with the wrong arguments.
template <typename F>
F* real(const char* name) {
    return support::first_use_function<F>(xlsxwriter_library(), name);
}

}  // namespace

extern "C" {

lxw_workbook* workbook_new_opt(const char* filename, lxw_workbook_options* options) {
    // The decltype operand is never evaluated, so naming the enclosing function here does not
    // recurse. The static keeps the pointer after one look-up; if that look-up throws, the static
    // stays unset and the next call tries again.
    static auto* const f = real<decltype(workbook_new_opt)>("workbook_new_opt");
    return f(filename, options);
}

lxw_worksheet* workbook_add_worksheet(lxw_workbook* workbook, const char* sheetname) {
    static auto* const f = real<decltype(workbook_add_worksheet)>("workbook_add_worksheet");
    return f(workbook, sheetname);
}

lxw_format* workbook_add_format(lxw_workbook* workbook) {
    static auto* const f = real<decltype(workbook_add_format)>("workbook_add_format");
    return f(workbook);
}

lxw_error workbook_close(lxw_workbook* workbook) {
    static auto* const f = real<decltype(workbook_close)>("workbook_close");
    return f(workbook);
}

// For a workbook abandoned without closing: workbook_close already frees the workbook, so calling
// both on one pointer would free it twice.
void lxw_workbook_free(lxw_workbook* workbook) {
    static auto* const f = real<decltype(lxw_workbook_free)>("lxw_workbook_free");
    f(workbook);
}

// Columns count from zero and last_col is included: 0 to 2 sets A, B and C.
lxw_error worksheet_set_column(lxw_worksheet* worksheet, lxw_col_t first_col, lxw_col_t last_col,
                               double width, lxw_format* format) {
    static auto* const f = real<decltype(worksheet_set_column)>("worksheet_set_column");
    return f(worksheet, first_col, last_col, width, format);
}

lxw_error worksheet_write_string(lxw_worksheet* worksheet, lxw_row_t row, lxw_col_t col,
                                 const char* string, lxw_format* format) {
    static auto* const f = real<decltype(worksheet_write_string)>("worksheet_write_string");
    return f(worksheet, row, col, string, format);
}

lxw_error worksheet_write_number(lxw_worksheet* worksheet, lxw_row_t row, lxw_col_t col,
                                 double number, lxw_format* format) {
    static auto* const f = real<decltype(worksheet_write_number)>("worksheet_write_number");
    return f(worksheet, row, col, number, format);
}

lxw_error worksheet_write_boolean(lxw_worksheet* worksheet, lxw_row_t row, lxw_col_t col, int value,
                                  lxw_format* format) {
    static auto* const f = real<decltype(worksheet_write_boolean)>("worksheet_write_boolean");
    return f(worksheet, row, col, value, format);
}

void format_set_bold(lxw_format* format) {
    static auto* const f = real<decltype(format_set_bold)>("format_set_bold");
    f(format);
}

void format_set_font_size(lxw_format* format, double size) {
    static auto* const f = real<decltype(format_set_font_size)>("format_set_font_size");
    f(format, size);
}

// The text belongs to the library, so callers must not free it.
char* lxw_strerror(lxw_error error_num) {
    static auto* const f = real<decltype(lxw_strerror)>("lxw_strerror");
    return f(error_num);
}

}  // extern "C"
