/*
 * Exports PDFs and checks the written files from outside, through poppler's command-line tools:
 * their text, word positions, fonts and rendered pixels. A test builds rows with registro, exports
 * them into the fixture's temporary directory and passes the returned path to helpers that parse
 * what the tools print. The registered font is state shared by the whole process: main creates the
 * Qt application first, the BundledFont environment then registers the font before the first test,
 * and the one test that replaces it puts it back.
 */
#include <QGuiApplication>
#include <QRawFont>
#include <QString>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/other_account.h"
#include "common/read_back.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "services/export_pdf.h"
#include "services/pdf_font.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using export_tests::run_capture;
using export_tests::shell_quote;
using exporting::Json;

namespace {

// Single spaces between the titles, because it is compared with lines whose blanks page_lines has
// collapsed.
const std::string kHeader = "Nombres Apellidos Cédula Correo Entrada Salida Estado";

// The two times are Json rather than strings so that a test can pass null for a time that is
// missing.
Json registro(std::string fullname, std::string surnames, std::string ci, std::string email,
              Json entrada, Json salida, std::string estado) {
    return Json{{"fullname", std::move(fullname)},
                {"surnames", std::move(surnames)},
                {"ci", std::move(ci)},
                {"email", std::move(email)},
                {"fechaEntrada", std::move(entrada)},
                {"fechaSalida", std::move(salida)},
                {"estado", std::move(estado)}};
}

// Stream extraction splits at whitespace of every kind, so a form feed stuck to the first word of
// a page goes as well. A blank line comes back as "".
std::string collapse_spaces(const std::string& line) {
    std::istringstream in(line);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

// The page's text lines in reading order, blanks collapsed, empty lines dropped.
std::vector<std::string> page_lines(const std::string& pdf, int page) {
    // -layout keeps the cells of a table row on one text line, which is what lets tests compare
    // whole rows; equal -f and -l limit the output to one page.
    const std::string text =
        run_capture("pdftotext -layout -enc UTF-8 -f " + std::to_string(page) + " -l " +
                    std::to_string(page) + " " + shell_quote(pdf) + " -");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line = collapse_spaces(line);
        if (!line.empty() && line != "\f") lines.push_back(line);
    }
    return lines;
}

// Without -layout, so this text is for searching a value anywhere in the file, not for comparing
// table rows.
std::string all_text(const std::string& pdf) {
    return run_capture("pdftotext -enc UTF-8 " + shell_quote(pdf) + " -");
}

struct Info {
    int pages = 0;
    double width = 0;
    double height = 0;
};

// A field whose line is not found stays 0, which then fails the caller's check on page count or
// size.
Info pdf_info(const std::string& pdf) {
    const std::string out = run_capture("pdfinfo " + shell_quote(pdf));
    Info info;
    std::smatch m;
    if (std::regex_search(out, m, std::regex(R"(Pages:\s+(\d+))"))) info.pages = std::stoi(m[1]);
    if (std::regex_search(out, m, std::regex(R"(Page size:\s+([\d.]+) x ([\d.]+) pts)"))) {
        info.width = std::stod(m[1]);
        info.height = std::stod(m[2]);
    }
    return info;
}

// y grows downwards, so y_min is the top edge of the word.
struct Box {
    double x_min, y_min, x_max, y_max;
};

// Word boxes (points, from the page's top left) of `word` on `page`, or of every word
// when `word` is empty.
std::vector<Box> word_boxes(const std::string& pdf, int page, const std::string& word) {
    // The tool prints one <word> element for each word. Its text is compared still escaped, so a
    // word holding "&" would have to be asked for as "&amp;".
    const std::string html =
        run_capture("pdftotext -bbox -enc UTF-8 -f " + std::to_string(page) + " -l " +
                    std::to_string(page) + " " + shell_quote(pdf) + " -");
    std::vector<Box> out;
    const std::regex re(
        R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        if (word.empty() || (*it)[5].str() == word) {
            out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                           std::stod((*it)[4])});
        }
    }
    return out;
}

// The build tree's assets folder, where the build copied the bundled font.
const fs::path kBuildAssets = STATION_BUILD_ASSETS_DIR;

// One row of pdffonts' table, reduced to what the tests check.
struct PdfFont {
    std::string name;  // without the subset tag ("ABCDEF+")
    bool embedded = false;
};

std::vector<PdfFont> pdf_fonts(const std::string& pdf) {
    const std::string out = run_capture("pdffonts " + shell_quote(pdf));
    std::vector<PdfFont> fonts;
    std::istringstream in(out);
    std::string line;
    std::getline(in, line);  // column titles
    std::getline(in, line);  // rule
    // The columns after the name and type: encoding, emb, sub, uni, object number, generation.
    const std::regex re(
        R"(^(?:[A-Z]{6}\+)?(\S+)\s.*\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+\s*$)");
    while (std::getline(in, line)) {
        std::smatch m;
        // m[1] is the name after the optional six-letter subset tag and m[2] the "emb" column. A
        // line that does not fit fails the test instead of being skipped, so a font cannot escape
        // the checks unnoticed.
        if (std::regex_match(line, m, re)) {
            fonts.push_back({m[1], m[2] == "yes"});
        } else {
            ADD_FAILURE() << "pdffonts line not understood: " << line;
        }
    }
    return fonts;
}

// The bundled font's full height (ascent plus descent) at `size`, from its file.
double bundled_font_height(const char* file, double size) {
    // QRawFont takes a size in pixels and answers in the same unit, so asking for 8 gives the
    // height that 8-point text has in points. Qt reports the descent as a positive number, hence
    // the sum.
    const QRawFont raw(QString::fromStdWString((kBuildAssets / file).wstring()), size);
    EXPECT_TRUE(raw.isValid()) << file;
    return raw.ascent() + raw.descent();
}

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
};
// GoogleTest finds this overload by the argument's type and uses it in failure messages, so a
// wrong colour shows as #123B6D rather than as raw bytes.
void PrintTo(const Rgb& c, std::ostream* os) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
    *os << buf;
}
constexpr Rgb kHeaderBlue{0x12, 0x3B, 0x6D};
constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};
constexpr Rgb kGrey{0x80, 0x80, 0x80};
constexpr Rgb kSmoke{0xF5, 0xF5, 0xF5};
constexpr Rgb kBlueTint{0xF2, 0xF7, 0xFF};

// A region of a page rendered without anti-aliasing, so every pixel has a drawn colour.
struct Raster {
    // 576 / 72 makes 8 pixels to the point, a whole number, so lines on the grid do not fall
    // between pixels.
    static constexpr int kDpi = 576;  // the 0.25-point grid is two pixels here
    int width = 0;
    int height = 0;
    // Where on the page, in points, the region's top left corner lies; the px_ and pt_ functions
    // convert relative to it.
    double left_pt = 0;
    double top_pt = 0;
    // Three bytes a pixel in the order red, green, blue, rows from the top, without the image
    // header.
    std::string data;

    // x and y must lie inside the region. In a region 1280 pixels wide, at(2, 1) starts at byte
    // (1280 + 2) * 3 = 3846. The casts matter where char is signed: 0xF5 would otherwise come out
    // negative and match no colour.
    Rgb at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                               static_cast<std::size_t>(x)) *
                              3;
        return {static_cast<unsigned char>(data[i]), static_cast<unsigned char>(data[i + 1]),
                static_cast<unsigned char>(data[i + 2])};
    }
    // From page points to a pixel of the region: with left_pt 24, the position 25.5 is pixel 1.5 *
    // 8 = 12.
    int px_x(double pt) const { return static_cast<int>(std::lround((pt - left_pt) * kDpi / 72)); }
    int px_y(double pt) const { return static_cast<int>(std::lround((pt - top_pt) * kDpi / 72)); }
    // The top edge of pixel row y; the bottom edge of a band is therefore pt_y of its last row
    // plus one.
    double pt_y(int y) const { return top_pt + y * 72.0 / kDpi; }
    bool contains(const Rgb& c) const {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (at(x, y) == c) return true;
        return false;
    }
};

Raster render(const std::string& pdf, int page, double left_pt, double top_pt, double w_pt,
              double h_pt) {
    Raster r;
    r.left_pt = left_pt;
    r.top_pt = top_pt;
    // pdftoppm takes the crop in pixels at the chosen resolution: 160 by 90 points become 1280 by
    // 720. The corner is rounded to a whole pixel, which can move it by up to 1/16 point from
    // left_pt and top_pt.
    const auto px = [](double pt) { return std::to_string(std::lround(pt * Raster::kDpi / 72)); };
    const std::string ppm = run_capture(
        "pdftoppm -aa no -aaVector no -r " + std::to_string(Raster::kDpi) + " -f " +
        std::to_string(page) + " -l " + std::to_string(page) + " -x " + px(left_pt) + " -y " +
        px(top_pt) + " -W " + px(w_pt) + " -H " + px(h_pt) + " " + shell_quote(pdf));
    std::istringstream in(ppm);
    std::string magic;
    int maxval = 0;
    in >> magic >> r.width >> r.height >> maxval;
    // Exactly one whitespace byte ends the header. It is taken with get, since a formatted read
    // would also swallow first pixels whose bytes happen to look like blanks.
    in.get();
    EXPECT_EQ(magic, "P6");
    // The stream's position is now the offset of the first pixel in `ppm`.
    r.data = ppm.substr(static_cast<std::size_t>(in.tellg()));
    // at() does not check its index, so a size that disagrees with the header is reported here.
    EXPECT_EQ(r.data.size(), static_cast<std::size_t>(r.width) * r.height * 3);
    return r;
}

// One word of fixed form, such as Persona007: the text tools keep it whole, and the digits begin
// at index 7, where the 500-row test reads them back.
std::string people_name(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Persona%03d", i);
    return buf;
}

class PdfExport : public testing_support::TempDataDir {};

// An export holds names, cédulas and e-mails: whatever the operator account's mask, the
// station makes it for its group alone, also in an exports folder others may enter.
TEST_F(PdfExport, TheFileIsNotForOtherAccounts) {
    if (!testing_support::can_switch_accounts()) GTEST_SKIP() << "needs root and setpriv";
    // Neither the owner nor in the file's group, so the kernel judges this account by the
    // permission bits for others.
    const testing_support::Account stranger{40103, 40103, {}};
    // This folder and the ones below are opened to everyone, so that a refused read can come only
    // from the file's own mode and not from a folder the stranger cannot enter.
    fs::permissions(app_dir_, fs::perms::all);
    for (const unsigned mask : {002u, 022u}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Each mask starts from new folders, with no file left by the round before.
        fs::remove_all(config::DATA_DIR);
        fs::create_directories(config::DATA_DIR / "exports");
        fs::permissions(config::DATA_DIR, fs::perms::all);
        fs::permissions(config::DATA_DIR / "exports", fs::perms::all);
        // The order matters: the account's mask comes first, then the station's own setting, then
        // the export. The old mask is restored before the assertions, which may leave the test
        // early.
        const mode_t old_mask = ::umask(static_cast<mode_t>(mask));
        platform::share_new_files_with_group();
        const std::string path = exporting::export_pdf(Json::array({Json{{"ci", "0912345678"}}}));
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // Read and write for owner and group, nothing for others. A file created with 0666 under
        // mask 022 alone would have had 0644.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_FALSE(testing_support::can_read(stranger, path));
    }
}

TEST_F(PdfExport, FiveHundredRowsSpanPagesThatEachBeginWithTheHeaderRow) {
    Json rows = Json::array();
    for (int i = 1; i <= 500; ++i) {
        // Each value follows from i, so the expected line can be rebuilt from the number in the
        // name. Odd rows have no exit time, which covers the empty cell.
        rows.push_back(registro(people_name(i), "Núñez Peña", std::to_string(1700000000 + i),
                                "p" + std::to_string(i) + "@uni.edu", "2020-03-05T14:07:09Z",
                                i % 2 ? Json() : Json("2020-03-05T18:30:00-05:00"), "COMPLETO"));
    }
    // 60 characters with accents, "ñ", "—" and typographic quotes.
    const std::string filtros = "Estado: COMPLETO — Texto: “Peña” · ñandú ÁÉÍÓÚ áéíóú ü 01234";
    const std::string path = exporting::export_pdf(rows, filtros);
    EXPECT_EQ(fs::path(path).parent_path(), config::DATA_DIR / "exports");
    // The name carries a time to the second, so it is matched by pattern and not by value.
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(registros_\d{8}_\d{6}\.pdf)")));

    const Info info = pdf_info(path);
    EXPECT_NEAR(info.width, 841.89, 0.5);  // A4 landscape; Qt keeps whole points
    EXPECT_NEAR(info.height, 595.28, 0.5);
    EXPECT_GE(info.pages, 5);

    std::vector<std::string> people;
    for (int page = 1; page <= info.pages; ++page) {
        std::vector<std::string> lines = page_lines(path, page);
        if (page == 1) {
            // Fatal, because the lines below are taken by index.
            ASSERT_GE(lines.size(), 4u);
            EXPECT_EQ(lines[0], "QUIRA — Registros de ingreso");
            EXPECT_TRUE(std::regex_match(lines[1],
                                         std::regex(R"(Generado: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
                << lines[1];
            EXPECT_EQ(lines[2], collapse_spaces("Filtros: " + filtros));
            // Title, date and filters stand on the first page only; once they are removed, every
            // page must begin with the header row.
            lines.erase(lines.begin(), lines.begin() + 3);
        }
        ASSERT_FALSE(lines.empty()) << "page " << page;
        EXPECT_EQ(lines[0], kHeader) << "page " << page;
        for (const Box& b : word_boxes(path, page, "")) {  // nothing runs into the margins
            EXPECT_GE(b.y_min, 24.0 - 0.01) << "page " << page;
            EXPECT_LE(b.y_max, 595.28 - 24.0) << "page " << page;
            EXPECT_GE(b.x_min, 24.0 - 0.01) << "page " << page;
            EXPECT_LE(b.x_max, 841.89 - 24.0) << "page " << page;
        }
        // The header opens the page and is not repeated further down.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), kHeader), 1) << "page " << page;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream in(lines[i]);
            std::string first;
            in >> first;
            people.push_back(first);
            // "Persona042" gives "042" and so 42. A line that does not start with such a name, for
            // instance the rest of a wrapped row, makes stoi throw and fails the test.
            const int n = std::stoi(first.substr(7));
            // The clock time is expected as written, whatever its offset: both 14:07:09Z and
            // 18:30:00-05:00 keep their hour and lose their seconds. For odd rows the missing exit
            // leaves no gap, since blanks are collapsed.
            const std::string expected = first + " Núñez Peña " + std::to_string(1700000000 + n) +
                                         " p" + std::to_string(n) + "@uni.edu 05/03/2020 14:07 " +
                                         (n % 2 ? "" : "05/03/2020 18:30 ") + "COMPLETO";
            EXPECT_EQ(lines[i], expected) << "page " << page;
        }
    }
    // The count is checked before indexing; together with the order it shows that no row is lost,
    // repeated or moved at a page break.
    ASSERT_EQ(people.size(), 500u);
    for (int i = 1; i <= 500; ++i)
        EXPECT_EQ(people[static_cast<std::size_t>(i - 1)], people_name(i));
}

// The limits count characters, not bytes: the names hold accented letters of two bytes in UTF-8,
// and cutting at 28 bytes would end earlier and could split a letter.
TEST_F(PdfExport, ValuesAreCutPerColumnAndWrittenAsPlainText) {
    const std::string fullname = "ÁngelaÑandúMaríaJoséPeñaIbáñezLópezGarcí";  // 40 characters
    // The tags and the ampersand must appear literally; a renderer that took the value for markup
    // would drop the tags and print "Paz" in bold.
    const std::string surnames = "<b>Paz</b> & Ñúñez — de la Torre y Ortiz";  // 40
    const std::string email = "maria.jose.pena.ibanez@facultad.uni.edu.ec";   // 42
    const std::string ci = "0912345678-ABCD";                                 // kept whole
    // The fraction makes this time 23 characters long, of which "05/03/2020 14:07:09" are the
    // first 19.
    Json rows = Json::array(
        {registro(fullname, surnames, ci, email, "05/03/2020 14:07:09.250", nullptr, "COMPLETO")});
    const std::string path = exporting::export_pdf(rows);
    const std::vector<std::string> lines = page_lines(path, 1);
    ASSERT_EQ(lines.size(), 4u);  // title, "Generado", header, the row: no "Filtros" line
    EXPECT_EQ(lines[1].rfind("Generado: ", 0), 0u);
    EXPECT_EQ(lines[2], kHeader);
    // 28, 28, whole, 32 characters; an unreadable time keeps its first 19.
    EXPECT_EQ(lines[3],
              "ÁngelaÑandúMaríaJoséPeñaIbáñ <b>Paz</b> & Ñúñez — de la T 0912345678-ABCD "
              "maria.jose.pena.ibanez@facultad. 05/03/2020 14:07:09 COMPLETO");
    EXPECT_EQ(all_text(path).find("Filtros"), std::string::npos);
}

TEST_F(PdfExport, AValueTooLongForThePageWrapsInsideItsCellAndIsKeptWhole) {
    std::string ci;
    // Six characters a turn and no blank anywhere, so the text can only be broken inside the
    // value. The counter makes each piece different, so a lost or misplaced one is noticed.
    for (int i = 0; i < 40; ++i) ci += "CI" + std::to_string(1000 + i);  // 240 characters
    Json rows = Json::array({registro("Ana", "Paz", ci, "a@b.c", nullptr, nullptr, "COMPLETO")});
    const std::string path = exporting::export_pdf(rows);
    std::string text = all_text(path);
    // Wrapping puts line breaks into the extracted text. With all whitespace removed, the value is
    // found only if its lines follow one another completely and in order.
    text.erase(std::remove_if(text.begin(), text.end(),
                              [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               text.end());
    EXPECT_NE(text.find(ci), std::string::npos);
    const auto ana = word_boxes(path, 1, "Ana");
    const auto estado = word_boxes(path, 1, "COMPLETO");
    ASSERT_EQ(ana.size(), 1u);
    ASSERT_EQ(estado.size(), 1u);
    EXPECT_GE(ana[0].x_min, 24.0 - 0.01);
    // The last column still ends inside the right margin, so the long value has not pushed the
    // table off the page.
    EXPECT_LE(estado[0].x_max, 841.89 - 24.0);
}

// A value so long that its row is taller than a page: the row goes on over as many pages
// as it needs, and the part that says whose row it is stays on a page.
TEST_F(PdfExport, ARowTallerThanAPageIsSplitWithItsNameAndTimesOnTheFirstPart) {
    // Each long value draws on letters of its own, so its lines can be told from every
    // other word of the file and put back together in order.
    struct Long {
        // `row` is the record that carries the value, and `first` begins its alphabet of ten
        // letters: 'a' stands for a to j, 'k' for k to t.
        int row;
        std::string prefix;
        char first;
    };
    // The order is used below: rows 1, 3 and 5 find their cédula at index i / 2, that is 0, 1 and
    // 2, and row 4 finds its estado at index 3.
    const std::vector<Long> longs{
        {1, "CI1-", 'a'}, {3, "CI3-", 'k'}, {5, "CI5-", 'A'}, {4, "ESTADO-", 'K'}};
    const auto value = [](const Long& l) {
        std::string v = l.prefix;
        // The prefix is followed by the ten letters repeated 1200 times, with no blank to wrap at.
        for (int i = 0; i < 12000; ++i) v += static_cast<char>(l.first + i % 10);
        return v;
    };
    // Row 2 has no long value, so an ordinary row is also tested between two split ones.
    Json rows = Json::array();
    for (int i = 1; i <= 5; ++i) {
        rows.push_back(registro(
            people_name(i), "Paz",
            i % 2 ? value(longs[static_cast<std::size_t>(i / 2)]) : std::to_string(i), "a@b.c",
            "2020-03-05T14:07:09Z", nullptr, i == 4 ? value(longs[3]) : "COMPLETO"));
    }
    const std::string path = exporting::export_pdf(rows);
    const Info info = pdf_info(path);
    ASSERT_GE(info.pages, 6);

    std::vector<std::string> rebuilt(longs.size());
    std::vector<int> name_rows;
    for (int page = 1; page <= info.pages; ++page) {
        // On page 1 the title and the date come first, as there are no filters; later pages begin
        // with the header, even in the middle of a split row.
        EXPECT_EQ(page_lines(path, page).at(page == 1 ? 2 : 0), kHeader) << "page " << page;
        const std::string html =
            run_capture("pdftotext -bbox -enc UTF-8 -f " + std::to_string(page) + " -l " +
                        std::to_string(page) + " " + shell_quote(path) + " -");
        const std::regex word_re(
            R"re(<word xMin="[\d.]+" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)</word>)re");
        // The tops are kept beside the texts so that words on the same line can be recognised
        // below.
        std::vector<std::pair<double, std::string>> words;  // (top, text) in drawing order
        for (auto it = std::sregex_iterator(html.begin(), html.end(), word_re);
             it != std::sregex_iterator(); ++it) {
            const double top = std::stod((*it)[1]);
            EXPECT_GE(top, 24.0 - 0.01) << "page " << page;
            EXPECT_LE(std::stod((*it)[2]), 595.28 - 24.0 + 0.01) << "page " << page;
            words.emplace_back(top, (*it)[3].str());
        }
        for (const auto& [top, w] : words) {
            for (std::size_t k = 0; k < longs.size(); ++k) {
                // The prefix holds characters outside the value's alphabet, so it is removed
                // before the letters are tested.
                const std::string body =
                    w.rfind(longs[k].prefix, 0) == 0 ? w.substr(longs[k].prefix.size()) : w;
                // "de" from the title is made of letters between a and j and would otherwise be
                // added to the first value.
                if (!body.empty() && w != "de" &&
                    std::all_of(body.begin(), body.end(), [&](char c) {
                        return c >= longs[k].first && c < longs[k].first + 10;
                    })) {
                    // Pieces are joined in the order they are met, page after page, so the
                    // comparison at the end also checks their sequence.
                    rebuilt[k] += w;
                }
            }
        }
        for (int i = 1; i <= 5; ++i) {
            const auto name = std::find_if(words.begin(), words.end(), [&](const auto& w) {
                return w.second == people_name(i);
            });
            // A page without this name may hold only a later part of the row, or none of it.
            if (name == words.end()) continue;
            name_rows.push_back(i);
            // The entry time, and the first line of a long cédula, are on the name's line.
            const auto on_name_line = [&](const std::function<bool(const std::string&)>& is) {
                return std::any_of(words.begin(), words.end(), [&](const auto& w) {
                    // Tops less than a point apart count as one line, a margin well below the
                    // height of 8-point text.
                    return std::abs(w.first - name->first) < 1.0 && is(w.second);
                });
            };
            EXPECT_TRUE(on_name_line([](const std::string& w) { return w == "14:07"; }))
                << people_name(i);
            if (i % 2) {
                const std::string prefix = "CI" + std::to_string(i) + "-";
                EXPECT_TRUE(on_name_line([&](const std::string& w) {
                    return w.rfind(prefix, 0) == 0;
                })) << people_name(i);
            }
        }
    }
    for (std::size_t k = 0; k < longs.size(); ++k) {
        // Compared inside EXPECT_TRUE so that a failure prints the two lengths and not two strings
        // of 12,000 characters.
        EXPECT_TRUE(rebuilt[k] == value(longs[k]))
            << longs[k].prefix << " read back " << rebuilt[k].size() << " of "
            << value(longs[k]).size();
    }
    // One entry for each row, in order: a name repeated on a continuation page would appear twice
    // here.
    EXPECT_EQ(name_rows, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(PdfExport, TableStylesAsDrawn) {
    Json rows = Json::array();
    for (int i = 1; i <= 4; ++i) {
        rows.push_back(registro(people_name(i), "Paz", "1", "a@b.c", nullptr, nullptr, "COMPLETO"));
    }
    const std::string path = exporting::export_pdf(rows);

    // The words serve as landmarks: positions in the rendering are derived from their boxes, so
    // the test need not know the column widths.
    const auto nombres = word_boxes(path, 1, "Nombres");
    const auto first = word_boxes(path, 1, people_name(1));
    ASSERT_EQ(nombres.size(), 1u);
    ASSERT_EQ(first.size(), 1u);
    // 8-point text in the bundled font: the word box is the font's full height.
    EXPECT_NEAR(first[0].y_max - first[0].y_min,
                bundled_font_height(exporting::PDF_FONT_REGULAR_FILE, 8), 0.05);
    EXPECT_NEAR(nombres[0].y_max - nombres[0].y_min,
                bundled_font_height(exporting::PDF_FONT_BOLD_FILE, 8), 0.05);

    // The region starts 20 points left of and 10 above the header's first word, to take in the
    // left border, some blank page and the first rows.
    const Raster r = render(path, 1, nombres[0].x_min - 20, nombres[0].y_min - 10, 160, 90);
    EXPECT_TRUE(r.contains(kHeaderBlue));
    EXPECT_TRUE(r.contains(kGrey));

    // Down the first column inside its left padding, skipping the grid between rows.
    const int x = r.px_x(nombres[0].x_min - 2);
    // `bands` lists the colours met going down, one entry for each run, and `spans` the first and
    // last pixel row of each. White, white, grey, grey, blue, blue gives the bands white (0 to 1)
    // and blue (4 to 5) and one grid line.
    std::vector<Rgb> bands;
    std::vector<std::pair<int, int>> spans;
    int grid_lines = 0;
    for (int y = 0; y < r.height; ++y) {
        const Rgb c = r.at(x, y);
        if (c == kGrey) {
            // Only the first pixel of a grey run is counted, so a line two pixels thick is one
            // line.
            if (y == 0 || !(r.at(x, y - 1) == kGrey)) ++grid_lines;
            continue;
        }
        // Grey is skipped, so two neighbouring rows of the same colour would merge into one band;
        // the alternating tints are what keeps the rows apart.
        if (bands.empty() || !(bands.back() == c)) {
            bands.push_back(c);
            spans.emplace_back(y, y);
        }
        spans.back().second = y;
    }
    // Page, header and three rows are the least that the indexes below need.
    ASSERT_GE(bands.size(), 5u);
    EXPECT_EQ(bands[0], kWhite);  // the page above the table
    EXPECT_EQ(bands[1], kHeaderBlue);
    EXPECT_EQ(bands[2], kSmoke);
    EXPECT_EQ(bands[3], kBlueTint);
    EXPECT_EQ(bands[4], kSmoke);
    EXPECT_GE(grid_lines, 4);  // above the header and between the rows

    // Grey grid 0.25 point wide: two pixels at 576 dpi.
    int grey_run = 0;
    // Looks at the four pixels directly above the header: two must be grid, and the other two the
    // page.
    for (int y = spans[1].first - 4; y < spans[1].first; ++y) grey_run += r.at(x, y) == kGrey;
    EXPECT_EQ(grey_run, 2);

    // White header text on the blue.
    bool white_in_header = false;
    // Searches only within the word's own width. Without anti-aliasing the strokes have the pure
    // text colour, so an exact comparison works.
    for (int y = spans[1].first; y <= spans[1].second; ++y)
        for (int xx = r.px_x(nombres[0].x_min); xx < r.px_x(nombres[0].x_max); ++xx)
            white_in_header = white_in_header || r.at(xx, y) == kWhite;
    EXPECT_TRUE(white_in_header);

    // Centred vertically: the first body row's words sit in the middle of its band.
    const double band_mid = (r.pt_y(spans[2].first) + r.pt_y(spans[2].second + 1)) / 2;
    // The tolerance of 0.4 point is a little over three pixels, enough for the rounding of the
    // crop and of the band's edges.
    EXPECT_NEAR((first[0].y_min + first[0].y_max) / 2, band_mid, 0.4);
    const double header_mid = (r.pt_y(spans[1].first) + r.pt_y(spans[1].second + 1)) / 2;
    EXPECT_NEAR((nombres[0].y_min + nombres[0].y_max) / 2, header_mid, 0.4);

    // The bold face in the header (the title uses it too); regular in the body.
    const std::string fonts = run_capture("pdffonts " + shell_quote(path));
    EXPECT_NE(fonts.find("Bold"), std::string::npos) << fonts;
}

TEST_F(PdfExport, EveryTextIsInTheBundledFontEmbeddedInTheFile) {
    // Accents, "ñ", dashes, typographic quotes: characters a font may lack and borrow.
    Json rows = Json::array({registro("Ñandú Ángel", "Peña — Ibáñez", "0912345678", "a@b.c",
                                      "2020-03-05T14:07:09Z", nullptr, "COMPLETO")});
    const std::string path = exporting::export_pdf(rows, "Texto: “Peña” · ÁÉÍÓÚ áéíóú ü");
    // A set, because the same font may be listed more than once in a file.
    std::set<std::string> names;
    for (const PdfFont& f : pdf_fonts(path)) {
        names.insert(f.name);
        EXPECT_TRUE(f.embedded) << f.name;
    }
    // Equality and not mere presence: a character borrowed from another font would add a third
    // name.
    EXPECT_EQ(names, (std::set<std::string>{"LiberationSans", "LiberationSans-Bold"}));
}

// Whatever goes wrong with the bundled font, the export is still written, readable,
// with the toolkit's default sans font.
TEST_F(PdfExport, WithoutTheBundledFontTheExportStillWorks) {
    // An empty `files` means that the folder itself is not created; a null content copies the real
    // font, and other contents are written as they are.
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>>
            files;  // name, content (null: the real file)
    };
    const std::vector<Case> cases = {
        {"no assets folder", {}},
        {"only the regular face", {{exporting::PDF_FONT_REGULAR_FILE, nullptr}}},
        {"only the bold face", {{exporting::PDF_FONT_BOLD_FILE, nullptr}}},
        {"files that are no fonts",
         {{exporting::PDF_FONT_REGULAR_FILE, "not a font"},
          {exporting::PDF_FONT_BOLD_FILE, "true\x01\x02 cut short"}}},
    };
    // Back to the bundled font for the tests that follow, however this one ends.
    struct Restore {
        // A destructor, so it also runs when an ASSERT returns from the test early or the export
        // throws.
        ~Restore() { EXPECT_TRUE(exporting::register_pdf_font(kBuildAssets)); }
    } restore;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The description doubles as the folder's name, which gives each case a folder of its own.
        const fs::path assets = app_dir_ / c.what;
        if (!c.files.empty()) fs::create_directories(assets);
        for (const auto& [name, content] : c.files) {
            if (content == nullptr) {
                fs::copy_file(kBuildAssets / name, assets / name);
            } else {
                std::ofstream(assets / name, std::ios::binary) << content;
            }
        }
        // Having just one of the two faces counts as failure too. The export below then runs with
        // whatever font this call left in force.
        EXPECT_FALSE(exporting::register_pdf_font(assets));
        Json rows =
            Json::array({registro("Ana", "Paz", "1", "a@b.c", nullptr, nullptr, "COMPLETO")});
        const std::string path = exporting::export_pdf(rows, "Estado: COMPLETO");
        const std::vector<std::string> lines = page_lines(path, 1);
        // Title, date, filters, header and the single row: the same five lines as with the bundled
        // font.
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "QUIRA — Registros de ingreso");
        EXPECT_EQ(lines[2], "Filtros: Estado: COMPLETO");
        EXPECT_EQ(lines[3], kHeader);
        EXPECT_EQ(lines[4], "Ana Paz 1 a@b.c COMPLETO");
        for (const PdfFont& f : pdf_fonts(path)) EXPECT_TRUE(f.embedded) << f.name;
    }
}

TEST_F(PdfExport, TwoExportsInOneSecondLeaveOneFileHoldingTheSecond) {
    // The file name has a resolution of one second, so two quick exports normally share it. A pair
    // that falls on either side of a second's change gets two names and is tried again, up to 20
    // times.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Clears what an earlier attempt left, so that the count below covers this pair alone.
        fs::remove_all(config::DATA_DIR / "exports");
        const std::string first = exporting::export_pdf(Json::array(), "primera");
        const std::string second = exporting::export_pdf(Json::array(), "segunda");
        if (first != second) continue;
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(config::DATA_DIR / "exports"))
            files += e.is_regular_file();
        // Also excludes a temporary file left beside the result.
        EXPECT_EQ(files, 1u);
        const std::string text = all_text(second);
        // The second export must replace the first completely: its filter text is there and no
        // trace of the other remains.
        EXPECT_NE(text.find("Filtros: segunda"), std::string::npos);
        EXPECT_EQ(text.find("primera"), std::string::npos);
        return;
    }
    FAIL() << "no two exports fell in the same second";
}

TEST_F(PdfExport, ExportsDirectoryThatCannotBeCreatedFailsTowardTheCaller) {
    fs::create_directories(config::DATA_DIR);
    // A regular file takes the folder's name, so the folder cannot be made, not even by root, whom
    // permissions would not stop.
    std::ofstream(config::DATA_DIR / "exports") << "not a directory";
    EXPECT_THROW(exporting::export_pdf(Json::array()), std::exception);
}

TEST_F(PdfExport, FileThatCannotBeCreatedFailsWithItsReason) {
    const fs::path dir = exporting::_exports_dir();
    // The second in which the export will run is not known, so the names of the next 60 are all
    // taken by directories, which cannot be opened as files for writing.
    for (int s = 0; s < 60; ++s) {
        const std::time_t t = std::time(nullptr) + s;
        std::tm tm{};
        localtime_r(&t, &tm);
        char name[48];
        // Must give the same name as the exporter does, in local time; otherwise nothing would
        // stand in its way.
        std::strftime(name, sizeof name, "registros_%Y%m%d_%H%M%S.pdf", &tm);
        fs::create_directory(dir / name);
    }
    try {
        exporting::export_pdf(Json::array());
        FAIL() << "the export reported success";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // Checks only how the message begins, up to "registros_", because the time that follows
        // depends on when the export ran.
        EXPECT_EQ(what.rfind("No se pudo crear " + (dir / "registros_").string(), 0), 0u) << what;
    }
}

// As the station does at start; the tests measure against this font.
class BundledFont : public ::testing::Environment {
public:
    // A fatal failure here keeps GoogleTest from running the tests, which would otherwise measure
    // against another font.
    void SetUp() override {
        ASSERT_TRUE(exporting::register_pdf_font(kBuildAssets)) << "from " << kBuildAssets;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Lets the tests run without a display, while a platform chosen by the caller is kept. Qt
    // reads the variable when the application object is built, so it must be set before that.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Lives until main returns, because Qt's font classes need an application object throughout
    // the tests.
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BundledFont);
    // GoogleTest owns the environment registered above and deletes it, so it must not be deleted
    // here.
    return RUN_ALL_TESTS();
}
