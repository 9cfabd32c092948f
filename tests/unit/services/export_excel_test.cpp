/*
 * Runs exporting::export_excel on small JSON record lists and checks the .xlsx it leaves in the
 * exports directory. Most tests follow one path: registro builds a record, the export returns the
 * file's path, and read_xlsx turns that file back into cells, widths and row numbers to compare.
 * The others look at the file system around the export: permissions, names already taken,
 * directories that cannot be used and where temporary files appear. File names carry a timestamp
 * in whole seconds, so tests that must occupy a name beforehand compute it with stamp_in. Record
 * rows start at 6 when a filter description is given and at 5 when it is not, and the row numbers
 * in the assertions depend on that.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#endif
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif
#include <sys/stat.h>
#include <regex>
#include <string>

#include "common/other_account.h"
#include "common/read_back.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "services/export.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using export_tests::read_xlsx;
using export_tests::Sheet;
using exporting::Json;

namespace {

// The expected header row. Its order fixes the column letters used below: "Cédula" is C, so a
// record's ci is read from C5 or from index 2 of a row.
const std::vector<std::string> kTitles{"Nombres", "Apellidos", "Cédula", "Correo",
                                       "Entrada", "Salida",    "Estado"};

// The two dates and ci are taken as Json, not as strings, so a test can pass nullptr for a missing
// date or a real number for ci. The other members are always text.
Json registro(std::string fullname, std::string surnames, Json ci, std::string email, Json entrada,
              Json salida, std::string estado) {
    return Json{{"fullname", std::move(fullname)},
                {"surnames", std::move(surnames)},
                {"ci", std::move(ci)},
                {"email", std::move(email)},
                {"fechaEntrada", std::move(entrada)},
                {"fechaSalida", std::move(salida)},
                {"estado", std::move(estado)}};
}

// Local time `offset` seconds from now, as the export names its files.
std::string stamp_in(int offset) {
    // Adding the offset before the conversion lets the calendar carry over: 5 seconds after
    // 23:59:58 gives the next day's date, not second 63.
    const std::time_t t = std::time(nullptr) + offset;
    std::tm tm{};
#ifdef _WIN32
    // The Windows function takes the result first and the time second, the reverse of localtime_r.
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char buf[32];
    // The result has 15 characters, such as 20200305_140709, so the buffer has room to spare.
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
    return buf;
}

// Lists direct children only, subdirectories included, and throws if the directory does not exist.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

// gtest builds a new fixture object for each test, so the base class's setup runs again every
// time.
class ExcelExport : public testing_support::TempDataDir {};

TEST_F(ExcelExport, WritesTitleRowsHeaderAndRecordsInOrder) {
    Json rows = Json::array();
    // The two records cover the date forms: a time with Z, null, a time with an offset, and a date
    // alone.
    rows.push_back(registro("Ana María", "Núñez Peña", "0912345678", "ana@uni.edu",
                            "2020-03-05T14:07:09Z", nullptr, "EN_INSTALACIONES"));
    rows.push_back(registro("José", "Ibáñez — hijo", "1700000001", "jose@uni.edu",
                            "2020-03-05T08:00:00-05:00", "2020-03-05", "COMPLETO"));
    // 40 characters, kept whole here (the PDF cuts it); every other member absent.
    rows.push_back(Json{{"fullname", "ÁngelaÑandúMaríaJoséPeñaIbáñezLópezGarcí"}});

    const std::string path = exporting::export_excel(rows, "Estado: COMPLETO · Desde: 01/03/2020");

    EXPECT_EQ(fs::path(path).parent_path(), config::DATA_DIR / "exports");
    EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                                 std::regex(R"(registros_\d{8}_\d{6}\.xlsx)")));
    const Sheet sheet = read_xlsx(path);
    EXPECT_EQ(sheet.name, "Registros");

    const auto title = sheet.at("A1");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->value, "QUIRA — Registros de ingreso");
    EXPECT_TRUE(title->bold);
    EXPECT_EQ(title->font_size, 14);

    // Only the shape of the generation time is checked, since its value depends on the clock.
    const auto generado = sheet.at("A2");
    ASSERT_TRUE(generado);
    EXPECT_TRUE(std::regex_match(generado->value,
                                 std::regex(R"(Generado: \d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")))
        << generado->value;
    EXPECT_FALSE(generado->bold);

    // The description gets the prefix "Filtros: " and sits in column A alone; the other six cells
    // of the row read back as empty.
    EXPECT_EQ(sheet.row(3),
              (std::vector<std::string>{"Filtros: Estado: COMPLETO · Desde: 01/03/2020", "", "", "",
                                        "", "", ""}));
    EXPECT_EQ(sheet.row(4), std::vector<std::string>(7, ""));
    EXPECT_EQ(sheet.row(5), kTitles);
    for (const char col : std::string("ABCDEFG")) {
        const auto cell = sheet.at(std::string(1, col) + "5");
        ASSERT_TRUE(cell);
        EXPECT_TRUE(cell->bold) << col;
        EXPECT_EQ(cell->font_size, 11) << col;
    }
    // The time is written as it stands in the record: 14:07:09Z becomes 14:07, with the seconds
    // dropped and no shift to local time. The null exit date gives an empty cell.
    EXPECT_EQ(sheet.row(6),
              (std::vector<std::string>{"Ana María", "Núñez Peña", "0912345678", "ana@uni.edu",
                                        "05/03/2020 14:07", "", "EN_INSTALACIONES"}));
    // 08:00:00-05:00 stays 08:00, so the offset is not applied either, and a date without a time
    // is shown at 00:00.
    EXPECT_EQ(sheet.row(7),
              (std::vector<std::string>{"José", "Ibáñez — hijo", "1700000001", "jose@uni.edu",
                                        "05/03/2020 08:00", "05/03/2020 00:00", "COMPLETO"}));
    // Members absent from the record give empty cells instead of making the export fail.
    EXPECT_EQ(sheet.row(8), (std::vector<std::string>{"ÁngelaÑandúMaríaJoséPeñaIbáñezLópezGarcí",
                                                      "", "", "", "", "", ""}));
    EXPECT_FALSE(sheet.at("A6")->bold);
    // Five rows above the records plus three records make 8, so nothing may follow the last
    // record.
    EXPECT_EQ(sheet.last_row, 8);
}

#ifndef _WIN32
// An export holds names, cédulas and e-mails: whatever the operator account's mask, the
// station makes it for its group alone, also in an exports folder others may enter.
TEST_F(ExcelExport, TheFileIsNotForOtherAccounts) {
    if (!testing_support::can_switch_accounts()) GTEST_SKIP() << "needs root and setpriv";
    const testing_support::Account stranger{40103, 40103, {}};
    // The directories are opened to everyone so that the stranger can reach the file. A refused
    // read then comes from the file's own mode, not from a closed parent.
    fs::permissions(app_dir_, fs::perms::all);
    for (const unsigned mask : {002u, 022u}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        // Each mask starts from an empty data directory, so no file from the previous round is
        // reused.
        fs::remove_all(config::DATA_DIR);
        fs::create_directories(config::DATA_DIR / "exports");
        fs::permissions(config::DATA_DIR, fs::perms::all);
        fs::permissions(config::DATA_DIR / "exports", fs::perms::all);
        const mode_t old_mask = ::umask(static_cast<mode_t>(mask));
        // Must come after the umask call above, because it has to prevail over the mask just set.
        // With 022 left in force, the group's write bit would be missing from the mode expected
        // below.
        platform::share_new_files_with_group();
        const std::string path = exporting::export_excel(Json::array({Json{{"ci", "0912345678"}}}));
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // 0660 is read and write for owner and group, nothing for others, and the same under both
        // masks.
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_FALSE(testing_support::can_read(stranger, path));
    }
}
#endif

// With no description its line is left out and what follows moves up one: row 3 is the blank
// separator, row 4 the header and row 5 the first record.
TEST_F(ExcelExport, WithoutFilterDescriptionTheTitlesAreRowFour) {
    Json rows = Json::array({registro("Ana", "Paz", "1", "a@b.c", nullptr, nullptr, "COMPLETO")});
    const Sheet sheet = read_xlsx(exporting::export_excel(rows));
    EXPECT_EQ(sheet.row(3), std::vector<std::string>(7, ""));
    EXPECT_EQ(sheet.row(4), kTitles);
    EXPECT_EQ(sheet.row(5)[0], "Ana");
    EXPECT_EQ(sheet.last_row, 5);
}

TEST_F(ExcelExport, ColumnWidthsCountCharactersPlusTwoBetweenTwelveAndForty) {
    std::string enes;  // 25 characters in 50 bytes: 27 wide, not 40 (52 capped)
    for (int i = 0; i < 25; ++i) enes += "ñ";
    Json rows = Json::array();
    rows.push_back(registro("Ana", enes, "12", std::string(50, 'e'), "2020-03-05T14:07:09Z",
                            nullptr, "COMPLETO"));
    rows.push_back(
        registro("Beatriz", "Paz", "1234567890123456789", "b@c.d", nullptr, nullptr, "PENDIENTE"));

    struct Case {
        std::string filtros;
        int first_column;
    };
    // "Generado: dd/mm/yyyy hh:mm:ss" has 29 characters, so the first column is at least
    // 31; "Filtros: " and 60 characters make 69, capped at 40.
    // 60 characters with accents, "ñ", "—" and typographic quotes.
    const std::string sixty = "Estado: COMPLETO — Texto: “Peña” · ñandú ÁÉÍÓÚ áéíóú ü 01234";
    // An empty description leaves "Generado: ..." as the longest text in column A: 29 + 2 = 31.
    const std::vector<Case> cases{{"", 31}, {sixty, 40}};
    for (const Case& c : cases) {
        const Sheet sheet = read_xlsx(exporting::export_excel(rows, c.filtros));
        if (!c.filtros.empty()) {
            EXPECT_EQ(sheet.at("A3")->value, "Filtros: " + sixty);
        }
        // libxlsxwriter stores Excel's padded width, n + 0.7109375: the whole part is n.
        std::vector<int> widths;
        for (int col = 1; col <= 7; ++col) widths.push_back(static_cast<int>(sheet.widths.at(col)));
        // After the first column: 25 + 2 = 27; 19 digits + 2 = 21; 50 + 2 = 52, capped at 40;
        // "05/03/2020 14:07" is 16 + 2 = 18, so the formatted date counts, not the ISO text;
        // "Salida" gives 8 and "PENDIENTE" 11, both raised to 12.
        EXPECT_EQ(widths, (std::vector<int>{c.first_column, 27, 21, 40, 18, 12, 12}))
            << "filtros of " << c.filtros.size() << " characters";
    }
}

TEST_F(ExcelExport, TextThatLooksLikeAFormulaStaysText) {
    Json rows = Json::array();
    for (const char* v :
         {"=1+1", "+34 600 000 000", "-5", "@SUM(A1:A2)", "=HYPERLINK(\"http://x\")"}) {
        // The same text goes into all seven members, dates included, so no column can treat it
        // differently unnoticed.
        rows.push_back(registro(v, v, v, v, v, v, v));
    }
    const Sheet sheet = read_xlsx(exporting::export_excel(rows, "=cmd|' /C calc'!A0"));
    EXPECT_EQ(sheet.at("A3")->value, "Filtros: =cmd|' /C calc'!A0");
    int checked = 0;
    for (const auto& [ref, cell] : sheet.cells) {
        EXPECT_FALSE(cell.has_formula) << ref;
        // "s" is the cell type of a shared string, which a spreadsheet program shows as text
        // without evaluating it.
        EXPECT_EQ(cell.type, "s") << ref;
        ++checked;
    }
    // The total is 45. Without it, the loop above would also pass on a sheet with no cells.
    EXPECT_EQ(checked, 3 + 7 + 5 * 7);  // title rows, header, five records (dates unread stay text)
    EXPECT_EQ(sheet.row(6)[0], "=1+1");
    EXPECT_EQ(sheet.row(9)[3], "@SUM(A1:A2)");
}

// Text a spreadsheet program must open: every part is well-formed XML (read by xmllint),
// characters XML cannot hold become U+FFFD in place, and nothing is cut at a NUL.
TEST_F(ExcelExport, CharactersXmlCannotHoldAreReplacedAndNothingIsCut) {
    using namespace std::string_literals;
    const std::string fffd = "\uFFFD";
    struct Case {
        const char* name;
        std::string text;
        std::string cell;
    };
    // The s suffix keeps the text after the NUL, where a plain literal would end the string. The
    // control characters are split into separate literals because a hex escape takes every hex
    // digit that follows: "\x01b" would be the single character 0x1B. In the malformed case, C3
    // lacks its second byte and gives one U+FFFD while "(" survives; ED A0 80 encodes a surrogate
    // and gives one for each of its three bytes.
    const std::vector<Case> cases = {
        {"U+FFFE", "Ana\uFFFEMaría", "Ana" + fffd + "María"},
        {"U+FFFF", "\uFFFFPérez", fffd + "Pérez"},
        {"NUL", "Ana\0Pérez Soto"s, "Ana" + fffd + "Pérez Soto"},
        {"C0 controls",
         "a\x01"
         "b\x08"
         "c\x1F",
         "a" + fffd + "b" + fffd + "c" + fffd},
        {"malformed UTF-8", "x\xC3(\xED\xA0\x80y", "x" + fffd + "(" + fffd + fffd + fffd + "y"},
        {"kept as they are", "tab\tnl\n \u00E1 \uE000 \uFFFD \U0001F600",
         "tab\tnl\n \u00E1 \uE000 \uFFFD \U0001F600"},
    };
    Json rows = Json::array();
    for (const auto& c : cases)
        rows.push_back(registro(c.text, "x", c.text, "e", nullptr, nullptr, "X"));
    const std::string path = exporting::export_excel(rows, "F\uFFFF");
    // xmllint is a Linux program; the Windows run checks the cells alone.
#ifndef _WIN32
    for (const char* part : {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml"}) {
        // With --noout xmllint prints only its complaints, and 2>&1 brings them into the captured
        // output.
        export_tests::run_capture("unzip -p " + export_tests::shell_quote(path) + " " + part +
                                  " | xmllint --noout - 2>&1");
    }
#endif
    const Sheet sheet = read_xlsx(path);
    EXPECT_EQ(sheet.at("A3")->value, "Filtros: F" + fffd);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The filter line is present here, so record i is at row 6 + i.
        const auto row = sheet.row(6 + static_cast<int>(i));
        EXPECT_EQ(row[0], cases[i].cell);
        // Column C is checked as well because ci reaches the export as a Json value that may also
        // be a number.
        EXPECT_EQ(row[2], cases[i].cell);
    }
}

// Excel holds 32,767 characters in a cell: a longer value is cut to that with "…"
// (astral characters count two, as Excel counts them) and the export goes on.
TEST_F(ExcelExport, ValuesOverTheCellLimitAreCutWithAnEllipsis) {
    const std::string smile = "\U0001F600";
    struct Case {
        const char* name;
        std::string text;
        std::string cell;
    };
    // The ellipsis counts toward the limit: 32,766 letters + 1 = 32,767. For "astral at the cut"
    // the length is 32,765 + 2 + 1 = 32,768; keeping 32,766 units would split the emoji, so it is
    // dropped whole and 32,765 letters plus the ellipsis remain. "astral within" is exactly 32,767
    // and stays untouched.
    const std::vector<Case> cases = {
        {"at the limit", std::string(32767, 'a'), std::string(32767, 'a')},
        {"one over", std::string(32768, 'b'), std::string(32766, 'b') + "…"},
        {"40,000", std::string(40000, 'c'), std::string(32766, 'c') + "…"},
        {"astral at the cut", std::string(32765, 'd') + smile + "e", std::string(32765, 'd') + "…"},
        {"astral within", std::string(32765, 'f') + smile, std::string(32765, 'f') + smile},
    };
    Json rows = Json::array();
    for (const auto& c : cases)
        rows.push_back(registro(c.text, "x", "1", "e", nullptr, nullptr, "X"));
    const Sheet sheet = read_xlsx(exporting::export_excel(rows));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Without a filter line the records start at row 5.
        EXPECT_EQ(sheet.row(5 + static_cast<int>(i))[0], cases[i].cell);
        // The neighbouring cell shows that cutting a value does not disturb the rest of its row.
        EXPECT_EQ(sheet.row(5 + static_cast<int>(i))[1], "x");
    }
}

TEST_F(ExcelExport, NumbersAreKeptAsNumbersAndCountTowardWidth) {
    Json rows =
        Json::array({registro("Ana", "Paz", 1234567890123456, "a@b.c", nullptr, nullptr, "X")});
    const Sheet sheet = read_xlsx(exporting::export_excel(rows));
    const auto ci = sheet.at("C5");
    ASSERT_TRUE(ci);
    // A cell without a type is a number in the sheet's XML; text would read "s".
    EXPECT_EQ(ci->type, "");
    // The value is below 2^53, so a double holds it exactly and equality is a fair test.
    EXPECT_EQ(std::stod(ci->value), 1234567890123456.0);
    // 16 digits + 2 = 18.
    EXPECT_EQ(static_cast<int>(sheet.widths.at(3)), 18);
}

#ifdef _WIN32
// The export's file held by another program for seconds (the last export still open in a
// spreadsheet program, a sync client): the export waits and then writes it.
TEST_F(ExcelExport, AFileHeldByAnotherProgramForSecondsIsWaitedFor) {
    fs::create_directories(config::DATA_DIR / "exports");
    std::vector<HANDLE> held;
    // Four consecutive seconds are occupied, because the export takes its name from the clock some
    // time after this loop.
    for (int offset = 0; offset < 4; ++offset) {
        const fs::path p =
            config::DATA_DIR / "exports" / ("registros_" + stamp_in(offset) + ".xlsx");
        { std::ofstream(p, std::ios::binary) << "held"; }
        // Sharing for reading only means that no one else can write, replace or delete the file
        // while the handle is open. The stream above has to be closed first, as its write access
        // would make this open fail.
        held.push_back(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_NE(held.back(), INVALID_HANDLE_VALUE);
    }
    // The handles are released from a second thread because export_excel blocks this one while it
    // waits.
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        for (HANDLE h : held) ::CloseHandle(h);
    });
    std::string path;
    // The macro also catches an exception, so join is reached; destroying a thread that is still
    // joinable would end the whole test program.
    EXPECT_NO_THROW(path = exporting::export_excel(Json::array(
                        {registro("Ana", "Paz", "1", "a@b.c", nullptr, nullptr, "X")})));
    release.join();
    ASSERT_FALSE(path.empty());
    // The placeholder content "held" is gone: the file opens as a workbook with the new record.
    EXPECT_EQ(read_xlsx(path).row(5)[0], "Ana");
    for (const auto& e : fs::directory_iterator(config::DATA_DIR / "exports"))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "a staged file was left";
}
#endif

TEST_F(ExcelExport, TwoExportsInOneSecondLeaveOneFileHoldingTheSecond) {
    // Retried until both land in the same second; the clock decides only how often.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Clears what a failed attempt left, or its two files would add to the count below.
        fs::remove_all(config::DATA_DIR / "exports");
        const std::string first = exporting::export_excel(Json::array(), "primera");
        const std::string second = exporting::export_excel(Json::array(), "segunda");
        // Names differ only by their second, so equal paths mean that both exports fell in the
        // same one.
        if (first != second) continue;
        EXPECT_EQ(files_in(config::DATA_DIR / "exports").size(), 1u);
        EXPECT_EQ(read_xlsx(second).at("A3")->value, "Filtros: segunda");
        return;
    }
    FAIL() << "no two exports fell in the same second";
}

TEST_F(ExcelExport, ExportsDirectoryThatCannotBeCreatedFailsTowardTheCaller) {
    // A regular file where the directory should be: unwritable even for root.
    fs::create_directories(config::DATA_DIR);
    // The temporary stream closes at the end of the statement, leaving a regular file named
    // "exports".
    std::ofstream(config::DATA_DIR / "exports") << "not a directory";
    EXPECT_THROW(exporting::export_excel(Json::array()), std::exception);
    EXPECT_THROW(exporting::_exports_dir(), std::exception);
}

TEST_F(ExcelExport, FileThatCannotBeWrittenFailsWithTheWritersReason) {
    // Directories stand at the names of the next minute's exports, so the save fails.
    const fs::path dir = exporting::_exports_dir();
    for (int s = 0; s < 60; ++s) fs::create_directory(dir / ("registros_" + stamp_in(s) + ".xlsx"));
    try {
        exporting::export_excel(Json::array({registro("A", "B", "C", "D", nullptr, nullptr, "E")}));
        FAIL() << "the export reported success";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("No se pudo guardar"), std::string::npos) << what;
        // The message must name the target path; it is compared only up to "registros_" because
        // the second used is not known here.
        EXPECT_NE(what.find((dir / "registros_").string()), std::string::npos) << what;
    }
}

#ifdef __linux__
TEST_F(ExcelExport, TemporaryFilesGoToTheDataDirectory) {
    // libxlsxwriter's default on Windows is the drive's root, which needs administrator
    // rights; the workbook's parts must be staged in the data directory instead.
    fs::create_directories(config::DATA_DIR);
    // Non-blocking, so that the read loop below ends once the queued events are used up instead of
    // waiting for more.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Set before the export runs, since only later events are reported; they stay queued even if
    // the temporary files are deleted meanwhile. The watch is not recursive, so the finished file
    // inside exports does not count.
    ASSERT_GE(::inotify_add_watch(fd, config::DATA_DIR.c_str(), IN_CREATE), 0);

    exporting::export_excel(
        Json::array({registro("Ana", "Paz", "1", "a@b.c", nullptr, nullptr, "X")}));

    std::vector<std::string> created;
    // One read can return several events, and the buffer is cast to the event type, hence the
    // alignment.
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(p);
            if (ev->len > 0) created.emplace_back(ev->name);
            // Events vary in size: a fixed header followed by len bytes holding the name and its
            // NUL padding.
            p += sizeof(inotify_event) + ev->len;
        }
    }
    ::close(fd);
    // The exports directory is itself created here by the export, so it is no evidence of staging.
    const auto staged = std::count_if(created.begin(), created.end(),
                                      [](const std::string& n) { return n != "exports"; });
    EXPECT_GT(staged, 0) << "no temporary file was created in the data directory";
}
#endif

}  // namespace
