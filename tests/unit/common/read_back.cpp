/*
 * Turns an XLSX package back into plain cells, and runs the shell commands that the export tests
 * read files with. read_xlsx fetches each XML member through part, which uses unzip, or zlib on
 * Windows, and scans the text with searches fitted to these exports rather than an XML parser.
 * Shared strings and styles are loaded before the worksheet, because cells refer to both by index.
 * Failed commands and missing members are reported as test failures, while values that do not
 * parse surface as exceptions.
 */
#include "common/read_back.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#endif

#include <array>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace export_tests {
namespace {

// "&amp;" is replaced last: "&amp;lt;" must become the text "&lt;", and handling the ampersand
// first would turn it into "<".
std::string unescape(std::string s) {
    static const std::array<std::pair<std::string, std::string>, 5> kEntities{
        {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}};
    for (const auto& [from, to] : kEntities) {
        // The search resumes after the replacement, so text just written is not looked at again.
        for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos;
             pos += to.size()) {
            s.replace(pos, from.size(), to);
        }
    }
    return s;
}

// An absent attribute gives "", which std::stoi in the callers rejects by throwing. The word
// boundary keeps a search for "t" from matching the end of "ht".
std::string attr(const std::string& tag, const std::string& name) {
    const std::regex re("\\b" + name + "=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(tag, m, re) ? m[1].str() : std::string();
}

#ifdef _WIN32
// Windows has no unzip to run: the member is found through the package's central
// directory and inflated with zlib.
std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
    // Little-endian: the bytes 34 12 give 0x1234. b.at throws when a truncated file ends too
    // early.
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + i));
    return v;
}

std::string part(const std::string& path, const char* name) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    const std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Searched from the back, because the end record closes the package.
    const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) {
        ADD_FAILURE() << path << " is not a zip package";
        return {};
    }
    std::size_t at = le(zip, eocd + 16, 4);
    for (std::uint32_t n = le(zip, eocd + 10, 2); n > 0; --n) {
        const std::uint32_t method = le(zip, at + 10, 2);
        const std::uint32_t packed = le(zip, at + 20, 4);
        const std::uint32_t size = le(zip, at + 24, 4);
        const std::uint32_t name_len = le(zip, at + 28, 2);
        const std::uint32_t skip = name_len + le(zip, at + 30, 2) + le(zip, at + 32, 2);
        const std::uint32_t local = le(zip, at + 42, 4);
        // The lengths are compared too, so a member whose name merely begins with `name` does not
        // match.
        if (zip.compare(at + 46, name_len, name) == 0) {
            // The local header has its own name and extra lengths, which may differ from the
            // directory's, so the data offset is worked out from it.
            const std::size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
            if (method == 0) return zip.substr(data, packed);
            std::string out(size, '\0');
            z_stream z{};
            // Negative window bits select raw deflate: zip members carry no zlib header.
            inflateInit2(&z, -MAX_WBITS);
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + data));
            z.avail_in = packed;
            z.next_out = reinterpret_cast<Bytef*>(out.data());
            z.avail_out = size;
            // One call is enough, since the output buffer already has the member's full size; a
            // result other than Z_STREAM_END means damaged or mis-sized data.
            const int rc = inflate(&z, Z_FINISH);
            inflateEnd(&z);
            if (rc != Z_STREAM_END) ADD_FAILURE() << name << " in " << path << " does not inflate";
            return out;
        }
        at += 46 + skip;
    }
    ADD_FAILURE() << path << " has no " << name;
    return {};
}
#else
// Only the path is quoted; `name` goes into the command as it stands, so it must be free of shell
// characters.
std::string part(const std::string& path, const char* name) {
    return run_capture("unzip -p " + shell_quote(path) + " " + name);
}
#endif

}  // namespace

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Throws only when the pipe cannot be opened. A command that fails marks the test as failed, yet
// its output is still returned and the caller goes on.
std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    if (status != 0) ADD_FAILURE() << command << " exited with " << status;
    return out;
}

std::optional<Cell> Sheet::at(const std::string& ref) const {
    const auto it = cells.find(ref);
    if (it == cells.end()) return std::nullopt;
    return it->second;
}

// The result has seven entries even for a row that does not exist, so tests can compare whole
// rows.
std::vector<std::string> Sheet::row(int r) const {
    std::vector<std::string> out;
    for (char col = 'A'; col <= 'G'; ++col) {
        const auto c = at(std::string(1, col) + std::to_string(r));
        out.push_back(c ? c->value : std::string());
    }
    return out;
}

Sheet read_xlsx(const std::string& path) {
    Sheet sheet;

    const std::string workbook = part(path, "xl/workbook.xml");
    std::smatch m;
    // Takes the first sheet's name; the cells below come from sheet1.xml.
    if (std::regex_search(workbook, m, std::regex("<sheet [^>]*name=\"([^\"]*)\""))) {
        sheet.name = unescape(m[1].str());
    }

    // Scanned without std::regex, whose recursion overflows the stack on long strings.
    std::vector<std::string> strings;
    const std::string sst = part(path, "xl/sharedStrings.xml");
    // An <si> element yields one entry even when it holds no text, because cells address the table
    // by position. The <t> runs of formatted text are joined into one string.
    for (std::size_t si = sst.find("<si>"); si != std::string::npos; si = sst.find("<si>", si)) {
        const std::size_t si_end = sst.find("</si>", si);
        if (si_end == std::string::npos) break;
        std::string text;
        for (std::size_t t = sst.find("<t", si); t != std::string::npos && t < si_end;
             t = sst.find("<t", t)) {
            const std::size_t open_end = sst.find('>', t);
            const std::size_t close = sst.find("</t>", open_end);
            if (open_end == std::string::npos || close == std::string::npos || close > si_end)
                break;
            if (sst[open_end - 1] != '/')
                text += unescape(sst.substr(open_end + 1, close - open_end - 1));
            t = close + 4;
        }
        strings.push_back(text);
        si = si_end + 5;
    }

    struct Font {
        bool bold = false;
        double size = 11;
    };
    // Both tables are in file order: a cell's s="3" selects xf_font[3], and that number selects
    // the entry in fonts.
    std::vector<Font> fonts;
    std::vector<int> xf_font;
    const std::string styles = part(path, "xl/styles.xml");
    const std::regex font_re("<font>(.*?)</font>");
    for (auto it = std::sregex_iterator(styles.begin(), styles.end(), font_re);
         it != std::sregex_iterator(); ++it) {
        const std::string f = (*it)[1].str();
        Font font;
        font.bold = f.find("<b/>") != std::string::npos;
        std::smatch sz;
        if (std::regex_search(f, sz, std::regex("<sz val=\"([0-9.]+)\"")))
            font.size = std::stod(sz[1].str());
        fonts.push_back(font);
    }
    const auto xfs_begin = styles.find("<cellXfs");
    const auto xfs_end = styles.find("</cellXfs>");
    // Only the cellXfs section is scanned: cellStyleXfs also holds <xf> elements, and counting
    // those would shift the indexes.
    if (xfs_begin != std::string::npos && xfs_end != std::string::npos) {
        const std::string xfs = styles.substr(xfs_begin, xfs_end - xfs_begin);
        const std::regex xf_re("<xf [^>]*>");
        for (auto it = std::sregex_iterator(xfs.begin(), xfs.end(), xf_re);
             it != std::sregex_iterator(); ++it) {
            xf_font.push_back(std::stoi(attr(it->str(), "fontId")));
        }
    }

    const std::string ws = part(path, "xl/worksheets/sheet1.xml");
    const std::regex col_re("<col [^>]*/>");
    for (auto it = std::sregex_iterator(ws.begin(), ws.end(), col_re); it != std::sregex_iterator();
         ++it) {
        const int min = std::stoi(attr(it->str(), "min"));
        const int max = std::stoi(attr(it->str(), "max"));
        // One element may cover several columns: min 2 and max 4 fill widths 2, 3 and 4.
        for (int c = min; c <= max; ++c) sheet.widths[c] = std::stod(attr(it->str(), "width"));
    }
    // Group 1 is the attributes and group 3 the content; a self-closed cell leaves group 3
    // unmatched, which reads as "".
    const std::regex cell_re("<c ([^>]*?)(/>|>(.*?)</c>)");
    for (auto it = std::sregex_iterator(ws.begin(), ws.end(), cell_re);
         it != std::sregex_iterator(); ++it) {
        const std::string attrs = (*it)[1].str();
        const std::string body = (*it)[3].str();
        Cell cell;
        cell.type = attr(attrs, "t");
        cell.has_formula = body.find("<f") != std::string::npos;
        std::smatch v;
        if (std::regex_search(body, v, std::regex("<v>([^<]*)</v>")))
            cell.value = unescape(v[1].str());
        // For type "s" the value read so far is an index, so <v>0</v> becomes the first shared
        // string. An index outside the table throws.
        if (cell.type == "s") cell.value = strings.at(std::stoul(cell.value));
        const std::string s = attr(attrs, "s");
        // A cell without a style attribute uses style 0.
        const int xf = s.empty() ? 0 : std::stoi(s);
        // Indexes beyond the tables leave the Cell defaults, not bold and size 11.
        if (xf < static_cast<int>(xf_font.size()) && xf_font[xf] < static_cast<int>(fonts.size())) {
            cell.bold = fonts[xf_font[xf]].bold;
            cell.font_size = fonts[xf_font[xf]].size;
        }
        const std::string ref = attr(attrs, "r");
        sheet.cells[ref] = cell;
        std::smatch rn;
        // "G12" gives row 12; taking the maximum makes the order of the cells irrelevant.
        if (std::regex_search(ref, rn, std::regex("[0-9]+"))) {
            sheet.last_row = std::max(sheet.last_row, std::stoi(rn.str()));
        }
    }
    return sheet;
}

}  // namespace export_tests
