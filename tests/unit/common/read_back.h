#pragma once
// Reads back what the exports wrote with outside tools: the XLSX straight from its
// package's XML (through `unzip -p`), as a spreadsheet program would see it; the PDF
// tests run poppler's tools through run_capture.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace export_tests {

// Standard output of a shell command; fails the test when it does not run.
std::string run_capture(const std::string& command);
// `text` quoted for the shell.
std::string shell_quote(const std::string& text);

struct Cell {
    std::string type;   // the t attribute: "s" for a shared string, "" for a number
    std::string value;  // the text (shared strings resolved), or the number as written
    bool has_formula = false;
    bool bold = false;
    double font_size = 11;
};

struct Sheet {
    std::string name;
    std::map<std::string, Cell> cells;  // by reference: "A1", "G12"
    std::map<int, double> widths;       // 1-based column -> width as stored
    int last_row = 0;

    std::optional<Cell> at(const std::string& ref) const;
    // The texts of row `r` (1-based), columns A to G; "" where there is no cell.
    std::vector<std::string> row(int r) const;
};

Sheet read_xlsx(const std::string& path);

}  // namespace export_tests
