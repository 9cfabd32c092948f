/*
 * Drives the offline attendance store through the storage functions and compares what they return
 * with the JSON file they leave on disk. Tests either plant a file as raw text or build one with
 * storage calls, then read it back parsed or byte for byte. The file has two user indexes, by id
 * and by cédula, and a list of registrations to send, and many tests check how one call changes
 * all three. Others cover damaged files, failed writes, changes from outside and calls from
 * several threads. The tests count on starting without a store file.
 */
#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <limits>

#include <gtest/gtest.h>

#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"
#include "support/json_file.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

// Matched against the whole text, so a fraction or an offset such as a final "Z" would fail.
const std::regex kLocalTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})");
// The third group starts with the version digit 4 and the fourth with the variant digit 8, 9, a or
// b. Upper case is not accepted.
const std::regex kUuidV4(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");

// Helpers for planting the store file and reading it back without going through the storage
// functions, so that a test can tell what is on disk from what a read reports.
class OfflineStoreTest : public testing_support::TempDataDir {
protected:
    // Worked out on each call, because a test may point config at another folder halfway through.
    fs::path store_path() const { return config::DATA_DIR / "asistencia_offline.json"; }

    // Nothing checks the text, so broken content can be planted. The folder is made here because
    // no storage call may have run yet.
    void write_raw(std::string_view text) {
        fs::create_directories(config::DATA_DIR);
        support::atomic_write(store_path(), text);
    }
    // A file that cannot be read makes value() throw, which fails the test instead of passing as
    // empty text.
    std::string read_raw() const { return support::read_text_file(store_path()).value(); }
    Json read_store() const { return Json::parse(read_raw()); }

    // Gives the names in the order the object holds them. Json keeps members as they were read or
    // inserted, and the tests of member order rest on that.
    std::vector<std::string> keys(const Json& obj) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    }

    // Finds the copies by the fixed start of their name and leaves the rest of it open. The
    // directory is listed in no particular order, so callers check that there is exactly one
    // before they use the first.
    std::vector<fs::path> set_aside_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(config::DATA_DIR)) {
            if (e.path().filename().string().starts_with("asistencia_offline.json.corrupt-")) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    // Holds the ten members that the cache takes from a received user, plus "extra", which it must
    // drop. The eleventh member of a cached entry, "cachedAt", is added by the store.
    static Json full_user(int id, const std::string& ci) {
        return Json{{"id", id},
                    {"fullname", "José Ñandú"},
                    {"surnames", "Pérez"},
                    {"ci", ci},
                    {"email", "jose@example.org"},
                    {"typess", 2},
                    {"specialty", "Informática"},
                    {"verifyuser", true},
                    {"entradaAbierta", false},
                    {"ultimaEntrada", "2024-01-02T08:00:00"},
                    {"extra", "not cached"}};
    }
};

TEST_F(OfflineStoreTest, WithoutFileReadsFindNothingAndCreateNoFile) {
    EXPECT_FALSE(storage::get_usuario_by_id(1).has_value());
    EXPECT_FALSE(storage::get_usuario_by_ci("123").has_value());
    EXPECT_FALSE(storage::has_entrada_abierta(1));
    EXPECT_EQ(storage::get_pendientes(), Json::array());
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    // A read does create the data folder, though not the store file.
    EXPECT_TRUE(fs::is_directory(config::DATA_DIR));
    EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(OfflineStoreTest, RewriteKeepsContentOrderAndExactFileForm) {
    // Compact, unordered, non-ASCII, escapes, every number kind, empty containers and a
    // member the station does not know: a rewrite must give exactly the file form.
    write_raw(
        R"({"pendientes":[{"localId":"a","synced":true,"tipo":"ENTRADA"}],"otro":{"z":1,"a":[]},)"
        R"("usuarios_por_id":{"5":{"id":5,"fullname":"Ñandú \"el\" Pérez\t\u0001","ci":null,)"
        R"("typess":[1.5,-3,18446744073709551615,1e100,{}],"verifyuser":false}},)"
        R"("usuarios_por_ci":{}})");
    // No record has this id, so the call changes nothing but still writes the file. That makes it
    // a plain read and rewrite of the planted text.
    storage::mark_synced("no-such-record");
    const std::string nl =
#ifdef _WIN32
        "\r\n";
#else
        "\n";
#endif
    // Two spaces for each level, empty containers on one line, and members in the order they were
    // read, with the unknown "otro" still second. The largest unsigned 64-bit number keeps all its
    // digits, 1e100 becomes 1e+100, and the control character stays escaped while the accented
    // letters do not.
    std::string expected =
        "{\n"
        "  \"pendientes\": [\n"
        "    {\n"
        "      \"localId\": \"a\",\n"
        "      \"synced\": true,\n"
        "      \"tipo\": \"ENTRADA\"\n"
        "    }\n"
        "  ],\n"
        "  \"otro\": {\n"
        "    \"z\": 1,\n"
        "    \"a\": []\n"
        "  },\n"
        "  \"usuarios_por_id\": {\n"
        "    \"5\": {\n"
        "      \"id\": 5,\n"
        "      \"fullname\": \"Ñandú \\\"el\\\" Pérez\\t\\u0001\",\n"
        "      \"ci\": null,\n"
        "      \"typess\": [\n"
        "        1.5,\n"
        "        -3,\n"
        "        18446744073709551615,\n"
        "        1e+100,\n"
        "        {}\n"
        "      ],\n"
        "      \"verifyuser\": false\n"
        "    }\n"
        "  },\n"
        "  \"usuarios_por_ci\": {}\n"
        "}";
    // Line breaks inside JSON strings are escaped, so every real one in the text is layout and can
    // be swapped for the platform's own.
    expected = std::regex_replace(expected, std::regex("\n"), nl);
    EXPECT_EQ(read_raw(), expected);
}

TEST_F(OfflineStoreTest, WrittenFileIsTheSharedFileFormOfItsContent) {
    Json odd = full_user(9, " 77 ");
    // Values that are easy to write in two ways: negative zero, a small exponent, a delete
    // character, a slash, and quotes and control characters in the middle of a longer string.
    odd["typess"] =
        Json{{"nested",
              Json::array({0.1, -0.0, 2.5e-8, "\x7f\x1f/\\", "0123456789abcdef\"x\\y\x01z\x1f"})},
             {"e", Json::object()}};
    storage::cache_usuario(odd);
    storage::add_pendiente(9, "ENTRADA", odd);
    storage::add_pendiente(10, "SALIDA");
    const std::string text = read_raw();
    // Shows only that the store and to_file_text agree on this content. The exact form is pinned
    // by the test before this one.
    EXPECT_EQ(text, support::to_file_text(Json::parse(text)));
}

TEST_F(OfflineStoreTest, NewFileHasTheThreeMembersInOrder) {
    storage::add_pendiente(3, "ENTRADA");
    EXPECT_EQ(keys(read_store()),
              (std::vector<std::string>{"usuarios_por_id", "usuarios_por_ci", "pendientes"}));
}

// A file that lacks members is still usable. They count as empty when read and are added behind
// the existing ones at the next write.
TEST_F(OfflineStoreTest, MissingMembersAreAppendedAfterThoseRead) {
    write_raw(R"({"pendientes": []})");
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    EXPECT_EQ(read_raw(), R"({"pendientes": []})");  // a read never writes
    storage::cache_usuario(full_user(4, "444"));
    const Json store = read_store();
    EXPECT_EQ(keys(store),
              (std::vector<std::string>{"pendientes", "usuarios_por_id", "usuarios_por_ci"}));
    EXPECT_EQ(store["usuarios_por_ci"]["444"]["id"], 4);
}

struct UnusableCase {
    const char* name;
    std::string content;
};
// Without this GoogleTest would print the parameter as raw bytes.
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableStoreFile : public OfflineStoreTest,
                          public ::testing::WithParamInterface<UnusableCase> {};

// Follows one unusable file through its life: reads treat it as empty and leave it alone, the
// first write moves it aside and starts a new store, and later writes find that store usable.
TEST_P(UnusableStoreFile, ReadsAsEmptyAndIsSetAsideBeforeTheNextWrite) {
    const std::string& content = GetParam().content;
    write_raw(content);

    // Several of the cases hold user 5 with an open entry, so a store that saved the readable part
    // of a damaged file would answer differently here.
    EXPECT_FALSE(storage::get_usuario_by_id(5).has_value());
    EXPECT_FALSE(storage::has_entrada_abierta(5));
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    // Reads neither repair nor move the file, so its content is still there for the write to set
    // aside.
    EXPECT_EQ(read_raw(), content);
    EXPECT_TRUE(set_aside_files().empty());

    const Json rec = storage::add_pendiente(8, "ENTRADA");
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    // The copy must hold the very same bytes, since it is all that remains of the old content.
    EXPECT_EQ(support::read_text_file(aside[0]).value(), content);
    const Json store = read_store();
    ASSERT_EQ(store["pendientes"].size(), 1u);
    EXPECT_EQ(store["pendientes"][0]["localId"], rec["localId"]);
    // Only user 8, whose entry comes from the new registration. Nothing was carried over from the
    // old file.
    EXPECT_EQ(store["usuarios_por_id"].size(), 1u);

    // The store now in place is a good one: nothing more is set aside.
    storage::add_pendiente(8, "SALIDA");
    EXPECT_EQ(set_aside_files().size(), 1u);
    EXPECT_EQ(storage::get_pendientes_count(), 2u);
}

// A sound entry placed inside damaged files, so that reading any part of them would show.
const char* kGoodUser = R"({"id": 5, "entradaAbierta": true})";

// One member of the wrong kind makes the whole file unusable, even when the others are sound: in
// "PendientesNotArray" user 5 is well formed and still must not be found. The last argument turns
// the case name into the test name, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableStoreFile,
    ::testing::Values(
        UnusableCase{"Empty", ""},
        UnusableCase{"InvalidJson", std::string(R"({"usuarios_por_id": {"5": )") + kGoodUser},
        UnusableCase{"TopLevelList", std::string("[") + kGoodUser + "]"},
        UnusableCase{"TopLevelString", R"("usuarios_por_id")"},
        UnusableCase{"PendientesNotArray",
                     std::string(R"({"usuarios_por_id": {"5": )") + kGoodUser +
                         R"(}, "usuarios_por_ci": {}, "pendientes": {"a": 1}})"},
        UnusableCase{"UsuariosPorIdList", R"({"usuarios_por_id": [], "pendientes": []})"},
        UnusableCase{"UsuariosPorCiText", std::string(R"({"usuarios_por_id": {"5": )") + kGoodUser +
                                              R"(}, "usuarios_por_ci": "x"})"},
        UnusableCase{"NotUtf8",
                     std::string(R"({"usuarios_por_id": {"5": {"id": 5, "fullname": "\xff", )"
                                 R"("entradaAbierta": true}}})")},
        UnusableCase{"TrailingGarbage",
                     std::string(R"({"usuarios_por_id": {"5": )") + kGoodUser + "}} x"},
        UnusableCase{"TrailingNulBytes", std::string(R"({"usuarios_por_id": {"5": )") + kGoodUser +
                                             "}}" + std::string(4, '\0')}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OfflineStoreTest, DirectoryInPlaceOfTheFileIsSetAsideToo) {
    // The inner folder makes the directory non-empty, so it can be neither replaced by a file nor
    // removed as an empty one. It has to be moved as a whole, which the last check confirms.
    fs::create_directories(store_path() / "inside");
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    storage::add_pendiente(1, "ENTRADA");
    EXPECT_EQ(storage::get_pendientes_count(), 1u);
    const auto aside = set_aside_files();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
}

// Operators' profiles and folders carry names in any script: an unusable store in such a
// folder is set aside and the registration stored, there and again after a restart.
TEST_F(OfflineStoreTest, UnusableStoreInAFolderNamedOutsideAsciiIsSetAside) {
    for (const char* name : {"José", "Estación de asistencia", "Σχολείο", "学校 ñ"}) {
        SCOPED_TRACE(name);
        const std::string bytes(name);
        // The UTF-8 bytes go through a u8string because a path made from a plain string is read in
        // the native narrow encoding, which on Windows need not be UTF-8. From here on
        // store_path() and the other helpers work in the new folder, so each name starts without a
        // store.
        config::init_paths_for_tests(app_dir_ /
                                     fs::path(std::u8string(bytes.begin(), bytes.end())));
        fs::create_directories(config::DATA_DIR);
        write_raw("{ not json");
        const Json rec = storage::add_pendiente(3, "ENTRADA");
        ASSERT_EQ(set_aside_files().size(), 1u);
        EXPECT_EQ(support::read_text_file(set_aside_files()[0]).value(), "{ not json");
        EXPECT_EQ(read_store()["pendientes"][0]["localId"], rec["localId"]);
        storage::add_pendiente(3, "SALIDA");
        // The second registration went into the store made by the first, so both are counted.
        EXPECT_EQ(storage::get_pendientes_count(), 2u);
    }
}

TEST_F(OfflineStoreTest, ByteOrderMarkIsAccepted) {
    // The three bytes before the brace are the UTF-8 byte order mark, which the store must skip
    // before parsing.
    write_raw("\xEF\xBB\xBF{\"usuarios_por_id\": {\"5\": {\"id\": 5, \"entradaAbierta\": true}}}");
    EXPECT_TRUE(storage::has_entrada_abierta(5));
}

TEST_F(OfflineStoreTest, UnwritableDataDirectoryFailsTheOperation) {
    // A regular file where the data directory should be; works when run as root too.
    support::atomic_write(config::DATA_DIR, "not a directory");
    // Every changing call reports the failure, even mark_synced with an id that does not exist,
    // because it writes the file in any case.
    EXPECT_THROW(storage::add_pendiente(1, "ENTRADA"), std::exception);
    EXPECT_THROW(storage::cache_usuario(full_user(1, "1")), std::exception);
    EXPECT_THROW(storage::mark_synced("x"), std::exception);
    // What stands in the folder's place must be neither replaced nor moved aside.
    EXPECT_EQ(support::read_text_file(config::DATA_DIR).value(), "not a directory");
    // Reads see the empty store: the status line asks for the count from the UI thread.
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    EXPECT_TRUE(storage::get_pendientes().empty());
    EXPECT_FALSE(storage::has_entrada_abierta(1));
    EXPECT_FALSE(storage::get_usuario_by_id(1).has_value());
    EXPECT_FALSE(storage::get_usuario_by_ci("1").has_value());
}

// Fixes the names and the order of a cached entry. "extra" is gone and "cachedAt" comes last.
TEST_F(OfflineStoreTest, CachedEntryHasElevenMembersInOrder) {
    storage::cache_usuario(full_user(12, "12345"));
    const Json entry = storage::get_usuario_by_id(12).value();
    EXPECT_EQ(keys(entry), (std::vector<std::string>{
                               "id", "fullname", "surnames", "ci", "email", "typess", "specialty",
                               "verifyuser", "entradaAbierta", "ultimaEntrada", "cachedAt"}));
    EXPECT_EQ(entry["id"], 12);
    EXPECT_EQ(entry["fullname"], "José Ñandú");
    EXPECT_EQ(entry["typess"], 2);
    EXPECT_EQ(entry["verifyuser"], true);
    EXPECT_EQ(entry["ultimaEntrada"], "2024-01-02T08:00:00");
    EXPECT_TRUE(std::regex_match(entry["cachedAt"].get<std::string>(), kLocalTime));
    // Both indexes hold a full copy of the entry, not a reference from one to the other, so
    // caching has to write it twice.
    EXPECT_EQ(storage::get_usuario_by_ci("12345").value(), entry);
    // Only what the server sent is kept, and the file holds UTF-8 as itself.
    EXPECT_NE(read_raw().find("José Ñandú"), std::string::npos);
}

TEST_F(OfflineStoreTest, CachingAgainReplacesTheWholeEntryInPlace) {
    storage::cache_usuario(full_user(1, "111"));
    storage::cache_usuario(full_user(2, "222"));
    // This record lacks most members. They must become null and not keep the values of the first
    // one, so an entry is replaced and never merged.
    storage::cache_usuario(Json{{"id", 1}, {"fullname", "Ana"}, {"ci", "111"}});
    const Json store = read_store();
    // User 1 was cached last but keeps its first place, so caching again does not move an entry to
    // the end.
    EXPECT_EQ(keys(store["usuarios_por_id"]), (std::vector<std::string>{"1", "2"}));
    const Json& e = store["usuarios_por_id"]["1"];
    EXPECT_EQ(e.size(), 11u);
    for (const char* k :
         {"surnames", "email", "typess", "specialty", "verifyuser", "ultimaEntrada"}) {
        EXPECT_TRUE(e[k].is_null()) << k;
    }
    // Unlike the other missing members, this one becomes false and not null.
    EXPECT_EQ(e["entradaAbierta"], false);
    EXPECT_EQ(store["usuarios_por_ci"]["111"], e);
}

// Null, zero, empty text and empty containers count as closed, and other values as open, so "si"
// and 0.5 both give true. What is stored is the resulting boolean and not the value received.
TEST_F(OfflineStoreTest, EntradaAbiertaIsTheTruthValueOfWhatWasReceived) {
    const std::vector<std::pair<Json, bool>> cases = {
        {nullptr, false},        {false, false}, {0, false}, {"", false},  {Json::array(), false},
        {Json::object(), false}, {true, true},   {1, true},  {"si", true}, {0.5, true}};
    int id = 100;
    for (const auto& [value, expected] : cases) {
        // Each case gets a user of its own, from 101 to 110, so no result can come from an earlier
        // one.
        storage::cache_usuario(Json{{"id", ++id}, {"entradaAbierta", value}});
        EXPECT_EQ(storage::get_usuario_by_id(id).value()["entradaAbierta"], expected)
            << value.dump();
    }
    // A missing member counts as closed too.
    storage::cache_usuario(Json{{"id", ++id}});
    EXPECT_EQ(storage::get_usuario_by_id(id).value()["entradaAbierta"], false);
}

TEST_F(OfflineStoreTest, UsersWithoutAPositiveIdAreNotCached) {
    for (const Json& rec :
         {Json{{"id", 0}}, Json{{"id", -4}}, Json{{"fullname", "x"}}, Json{{"id", nullptr}},
          Json{{"id", "abc"}}, Json{{"id", false}}, Json(Json::array()), Json("7")}) {
        storage::cache_usuario(rec);
        // Such a record is dropped before anything is written, so not even an empty store appears.
        EXPECT_FALSE(fs::exists(store_path())) << rec.dump();
    }
    // An id sent as text is accepted and stored as the number 15.
    storage::cache_usuario(Json{{"id", "15"}, {"ci", "x"}});
    EXPECT_EQ(storage::get_usuario_by_id(15).value()["id"], 15);
}

// The blanks are trimmed for the key only, and the entry keeps the text as it came. Lookups trim
// their argument in the same way, so a stray blank or tab on either side still finds the user.
TEST_F(OfflineStoreTest, CedulaIsKeyedTrimmedAndKeptAsReceived) {
    storage::cache_usuario(full_user(3, "  0912345678 "));
    const Json store = read_store();
    EXPECT_EQ(keys(store["usuarios_por_ci"]), std::vector<std::string>{"0912345678"});
    EXPECT_EQ(storage::get_usuario_by_ci("0912345678 ").value()["ci"], "  0912345678 ");
    EXPECT_EQ(storage::get_usuario_by_ci("\t0912345678").value()["id"], 3);
    // One digit short of the stored key: a lookup needs the whole cédula and not just its
    // beginning.
    EXPECT_FALSE(storage::get_usuario_by_ci("091234567").has_value());
}

TEST_F(OfflineStoreTest, BlankCedulaLeavesTheFormerCedulaEntryAlone) {
    storage::cache_usuario(full_user(3, "111"));
    const Json before = storage::get_usuario_by_ci("111").value();
    // None of these gives a key. The number 42 is not turned into the text "42", since only text
    // is used as a cédula.
    for (const Json& ci : {Json(""), Json("   "), Json(nullptr), Json(42)}) {
        Json rec = full_user(3, "");
        rec["ci"] = ci;
        rec["fullname"] = "Nuevo";
        storage::cache_usuario(rec);
        const Json store = read_store();
        EXPECT_EQ(store["usuarios_por_ci"].size(), 1u) << ci.dump();
        // The copy under "111" still has the old name while the entry by id has the new one. The
        // two indexes may therefore differ, and neither can be rebuilt from the other.
        EXPECT_EQ(store["usuarios_por_ci"]["111"], before);
        EXPECT_EQ(store["usuarios_por_id"]["3"]["fullname"], "Nuevo");
    }
}

// The nine members are the record's own six and three copied from the user passed in, so a pending
// record can be shown without looking the user up.
TEST_F(OfflineStoreTest, PendienteHasNineMembersAndAV4Uuid) {
    const Json user = full_user(21, "2121");
    const Json rec = storage::add_pendiente(21, "ENTRADA", user);
    EXPECT_EQ(keys(rec),
              (std::vector<std::string>{"localId", "idUser", "tipo", "fechaRegistro", "synced",
                                        "error", "fullname", "surnames", "ci"}));
    EXPECT_TRUE(std::regex_match(rec["localId"].get<std::string>(), kUuidV4)) << rec["localId"];
    EXPECT_EQ(rec["idUser"], 21);
    EXPECT_EQ(rec["tipo"], "ENTRADA");
    EXPECT_TRUE(std::regex_match(rec["fechaRegistro"].get<std::string>(), kLocalTime));
    EXPECT_EQ(rec["synced"], false);
    EXPECT_TRUE(rec["error"].is_null());
    EXPECT_EQ(rec["fullname"], "José Ñandú");
    EXPECT_EQ(rec["ci"], "2121");
    // The caller gets the same record that was stored, so its "localId" can be used later to mark
    // it.
    EXPECT_EQ(read_store()["pendientes"][0], rec);
    EXPECT_EQ(storage::get_pendientes(), Json::array({rec}));
}

TEST_F(OfflineStoreTest, LocalIdsAreDistinct) {
    std::set<std::string> ids;
    // The calls follow one another closely, so ids taken from the clock or from a generator seeded
    // anew each time would be likely to repeat.
    for (int i = 0; i < 50; ++i)
        ids.insert(storage::add_pendiente(1, "ENTRADA")["localId"].get<std::string>());
    EXPECT_EQ(ids.size(), 50u);
}

// A registration for an unknown user adds an entry so that the open state is kept from then on. It
// is shorter than a cached one: no "email", although it was given, and no "cachedAt".
TEST_F(OfflineStoreTest, EntradaForAnUncachedUserMakesTheShortEntry) {
    const Json user = Json{{"id", 30},
                           {"fullname", "Ana"},
                           {"surnames", "Ruiz"},
                           {"ci", " 3030 "},
                           {"email", "a@b.c"}};
    const Json rec = storage::add_pendiente(30, "ENTRADA", user);
    const Json entry = storage::get_usuario_by_id(30).value();
    // The time of the last entrada is the record's own "fechaRegistro", not a second reading of
    // the clock that could differ by a second.
    EXPECT_EQ(entry, (Json{{"id", 30},
                           {"fullname", "Ana"},
                           {"surnames", "Ruiz"},
                           {"ci", " 3030 "},
                           {"entradaAbierta", true},
                           {"ultimaEntrada", rec["fechaRegistro"]}}));
    EXPECT_EQ(storage::get_usuario_by_ci("3030").value(), entry);
}

TEST_F(OfflineStoreTest, WithoutAUserRecordNamesAreNullAndNoCedulaEntry) {
    const Json rec = storage::add_pendiente(31, "SALIDA");
    for (const char* k : {"fullname", "surnames", "ci"}) EXPECT_TRUE(rec[k].is_null()) << k;
    const Json store = read_store();
    // A salida sets no "ultimaEntrada", and the member is left out here, not stored as null.
    EXPECT_EQ(store["usuarios_por_id"]["31"], (Json{{"id", 31},
                                                    {"fullname", nullptr},
                                                    {"surnames", nullptr},
                                                    {"ci", nullptr},
                                                    {"entradaAbierta", false}}));
    EXPECT_TRUE(store["usuarios_por_ci"].empty());
}

// The blanks trim to an empty key. Filing users under it would make them overwrite one another,
// and a lookup with an empty cédula would find the last one.
TEST_F(OfflineStoreTest, BlankCedulaIsNotFiledUnderTheEmptyKey) {
    storage::add_pendiente(32, "ENTRADA", Json{{"id", 32}, {"ci", "   "}});
    EXPECT_TRUE(read_store()["usuarios_por_ci"].empty());
    EXPECT_FALSE(storage::get_usuario_by_ci("").has_value());
}

TEST_F(OfflineStoreTest, AddPendienteChangesOnlyTheStateOfACachedEntry) {
    storage::cache_usuario(full_user(40, "4040"));
    const Json cached = storage::get_usuario_by_id(40).value();
    // Same id but another name and cédula, to show that the name does not reach an entry that is
    // already cached.
    const Json other_user = Json{{"id", 40}, {"fullname", "Otro"}, {"ci", "9999"}};

    const Json entrada = storage::add_pendiente(40, "ENTRADA", other_user);
    // The cached entry with just two members changed, so any other difference fails the
    // comparison.
    Json expected = cached;
    expected["entradaAbierta"] = true;
    expected["ultimaEntrada"] = entrada["fechaRegistro"];
    EXPECT_EQ(storage::get_usuario_by_id(40).value(), expected);
    // The record's own cédula decides where the copy goes; the old one stays as it was.
    EXPECT_EQ(storage::get_usuario_by_ci("9999").value(), expected);
    // Its open state is now out of date: the cached value is false, while the entry by id says
    // true.
    EXPECT_EQ(storage::get_usuario_by_ci("4040").value(), cached);

    // A salida closes the entry but leaves "ultimaEntrada" at the time of the entrada, so only one
    // member of the expected value changes.
    storage::add_pendiente(40, "SALIDA", other_user);
    expected["entradaAbierta"] = false;
    EXPECT_EQ(storage::get_usuario_by_id(40).value(), expected);

    // An unknown kind leaves the open state as it was but is still stored as a record, which is
    // why three are counted below.
    storage::add_pendiente(40, "OTRO", other_user);
    EXPECT_EQ(storage::get_usuario_by_id(40).value(), expected);
    EXPECT_EQ(storage::get_pendientes_count(), 3u);
}

// A damaged entry is handled on its own: an empty object or a text counts as no entry, and the
// next registration fills its place. The file itself remains usable, unlike one where a whole
// index is of the wrong kind.
TEST_F(OfflineStoreTest, EmptyOrWrongKindEntryIsReplacedByTheShortEntry) {
    write_raw(
        R"({"usuarios_por_id": {"50": {}, "51": "x"}, "usuarios_por_ci": {}, "pendientes": []})");
    EXPECT_FALSE(storage::get_usuario_by_id(51).has_value());
    storage::add_pendiente(50, "ENTRADA", Json{{"fullname", "A"}});
    storage::add_pendiente(51, "ENTRADA", Json{{"fullname", "B"}});
    const Json store = read_store();
    // The new entries take the places of the old ones, so the order stays.
    EXPECT_EQ(keys(store["usuarios_por_id"]), (std::vector<std::string>{"50", "51"}));
    EXPECT_EQ(store["usuarios_por_id"]["50"]["fullname"], "A");
    EXPECT_EQ(store["usuarios_por_id"]["51"]["fullname"], "B");
    EXPECT_TRUE(set_aside_files().empty());
}

// One planted store and the answer expected for user 7. The two texts are pasted into the file as
// JSON, so several records are written with commas between them.
struct OpenCase {
    const char* name;
    const char* entry;       // the user's entry under "7", or "" for none
    const char* pendientes;  // the array's elements
    bool expected;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class HasEntradaAbierta : public OfflineStoreTest,
                          public ::testing::WithParamInterface<OpenCase> {};

// The answer starts from the cached state, and then each unsent record of the user, taken by time,
// opens or closes it. The last one that counts decides.
TEST_P(HasEntradaAbierta, FollowsUnsentRecordsInTimeOrder) {
    const OpenCase& c = GetParam();
    std::string por_id =
        std::string(c.entry).empty() ? "{}" : std::string(R"({"7": )") + c.entry + "}";
    // An empty text for the records gives "[]", which is a valid empty list.
    write_raw(R"({"usuarios_por_id": )" + por_id + R"(, "usuarios_por_ci": {}, "pendientes": [)" +
              c.pendientes + "]}");
    EXPECT_EQ(storage::has_entrada_abierta(7), c.expected);
}

// In "LaterTimeWinsOverFileOrder" the salida of 10:00:01 is applied before the entrada of
// 10:00:05, though it stands after it in the file, so the user ends up open. Records with equal
// times keep their file order, which needs a stable sort. A record without a time goes first, so
// it cannot override one that has a time. Elements that are not objects, or whose "idUser" gives
// no number, are passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, HasEntradaAbierta,
    ::testing::Values(
        OpenCase{"NoEntryNoRecords", "", "", false},
        OpenCase{"CachedOpen", R"({"entradaAbierta": true})", "", true},
        OpenCase{"EntryWithoutMember", R"({"id": 7})", "", false},
        OpenCase{
            "OpenThenUnsentSalida", R"({"entradaAbierta": true})",
            R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:00", "synced": false})",
            false},
        OpenCase{
            "SameTimeKeepsFileOrder", "",
            R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:00", "synced": false},)"
            R"({"idUser": 7, "tipo": "ENTRADA", "fechaRegistro": "2024-01-01T10:00:00", "synced": false})",
            true},
        OpenCase{
            "SameTimeKeepsFileOrderReversed", "",
            R"({"idUser": 7, "tipo": "ENTRADA", "fechaRegistro": "2024-01-01T10:00:00", "synced": false},)"
            R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:00", "synced": false})",
            false},
        OpenCase{"LaterTimeWinsOverFileOrder", "",
                 R"({"idUser": 7, "tipo": "ENTRADA", "fechaRegistro": "2024-01-01T10:00:05"},)"
                 R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:01"})",
                 true},
        OpenCase{"MissingTimeSortsFirst", "",
                 R"({"idUser": 7, "tipo": "ENTRADA", "fechaRegistro": "2024-01-01T10:00:05"},)"
                 R"({"idUser": 7, "tipo": "SALIDA"})",
                 true},
        OpenCase{
            "SentRecordsDoNotCount", R"({"entradaAbierta": true})",
            R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:00", "synced": true})",
            true},
        OpenCase{
            "NullSyncedCountsAsUnsent", R"({"entradaAbierta": true})",
            R"({"idUser": 7, "tipo": "SALIDA", "fechaRegistro": "2024-01-01T10:00:00", "synced": null})",
            false},
        OpenCase{"OtherUsersDoNotCount", "",
                 R"({"idUser": 8, "tipo": "ENTRADA", "fechaRegistro": "2024-01-01T10:00:00"},)"
                 R"({"tipo": "ENTRADA"}, {"idUser": null, "tipo": "ENTRADA"}, 7, "x", null)",
                 false},
        OpenCase{"IdUserAsText", "", R"({"idUser": "7", "tipo": "ENTRADA"})", true},
        OpenCase{"IdUserOfWrongKind", "",
                 R"({"idUser": [7], "tipo": "ENTRADA"},{"idUser": "siete", "tipo": "ENTRADA"})",
                 false},
        OpenCase{"UnknownOrMissingTipoLeavesIt", R"({"entradaAbierta": 1})",
                 R"({"idUser": 7, "tipo": "OTRO"}, {"idUser": 7}, {"idUser": 7, "tipo": null})",
                 true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(OfflineStoreTest, PendingRecordsWithMissingMembersAreStillCountedAndReturned) {
    // Of the five elements, "b" is already sent and the number 3 is not a record. A missing, null
    // or zero "synced" counts as unsent, which leaves "a", "c" and "d".
    write_raw(
        R"({"pendientes": [{"localId": "a"}, {"localId": "b", "synced": true}, 3, )"
        R"({"localId": "c", "synced": null, "idUser": null}, {"localId": "d", "synced": 0}]})");
    EXPECT_EQ(storage::get_pendientes_count(), 3u);
    const Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 3u);
    // Returned as it stands in the file, without filling in the missing members.
    EXPECT_EQ(p[0], (Json{{"localId", "a"}}));
    EXPECT_EQ(p[1]["localId"], "c");
    EXPECT_EQ(p[2]["localId"], "d");
}

TEST_F(OfflineStoreTest, SyncErrorKeepsTheRecordPendingUntilItIsSynced) {
    const Json a = storage::add_pendiente(1, "ENTRADA");
    const Json b = storage::add_pendiente(2, "SALIDA");
    // An error is only noted on the record. It stays pending and keeps its place and id, so it can
    // be sent again.
    storage::mark_sync_error(a["localId"].get<std::string>(), "Ya tiene una entrada abierta — 409");
    Json p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["error"], "Ya tiene una entrada abierta — 409");
    EXPECT_EQ(p[0]["synced"], false);
    EXPECT_EQ(p[0]["localId"], a["localId"]);

    storage::mark_synced(a["localId"].get<std::string>());
    p = storage::get_pendientes();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0]["localId"], b["localId"]);
    // A sent record stays in the file at its old position. It is flagged, not removed, and its
    // former error is cleared.
    const Json sent = read_store()["pendientes"][0];
    EXPECT_EQ(sent["synced"], true);
    EXPECT_TRUE(sent["error"].is_null());
    // Marking changes values in place and neither adds members nor moves them.
    EXPECT_EQ(keys(sent), keys(a));
}

TEST_F(OfflineStoreTest, MarkingTouchesOnlyTheFirstRecordWithThatId) {
    write_raw(
        R"({"pendientes": [{"localId": "x", "synced": false}, {"localId": "x", "synced": false}]})");
    // Ids should be unique, but a file may hold one twice. Each call marks one record, so the
    // second stays pending and is not lost unsent.
    storage::mark_synced("x");
    EXPECT_EQ(storage::get_pendientes_count(), 1u);
    const Json store = read_store();
    EXPECT_EQ(store["pendientes"][0]["synced"], true);
    EXPECT_EQ(store["pendientes"][1]["synced"], false);
    // The record not marked is untouched: it does not even gain an "error" member.
    EXPECT_FALSE(store["pendientes"][1].contains("error"));
}

// Inode numbers and rlimits are POSIX.
#ifndef _WIN32
TEST_F(OfflineStoreTest, MarkSyncedWithAnUnknownIdRewritesTheSameContent) {
    storage::add_pendiente(1, "ENTRADA");
    const std::string before = read_raw();
    struct stat st_before {};
    ASSERT_EQ(::stat(store_path().c_str(), &st_before), 0);
    storage::mark_synced("00000000-0000-4000-8000-000000000000");
    // The bytes are compared, so a change in layout or member order would show as well as one in
    // the content.
    EXPECT_EQ(read_raw(), before);
    // Written again: the replace put a new file in place.
    struct stat st_after {};
    ASSERT_EQ(::stat(store_path().c_str(), &st_after), 0);
    EXPECT_NE(st_after.st_ino, st_before.st_ino);
}

#endif

// JSON files must be UTF-8, and a single bad byte would make the whole store unusable at the next
// read. Bad bytes are therefore replaced on the way in, wherever text can enter: names, cédula,
// member names, kind and error text.
TEST_F(OfflineStoreTest, TextThatIsNotUtf8NeverMakesTheFileUnreadable) {
    storage::add_pendiente(1, "ENTRADA");
    Json bad = full_user(2, "2\xff");
    // The byte C3 starts a two-byte character that never ends. It is replaced by U+FFFD, whose
    // UTF-8 form is EF BF BD, as expected below.
    bad["fullname"] = "a\xc3";
    // Covers a bad byte in a member name and a number that JSON cannot express. The latter is
    // stored as null.
    bad["typess"] = Json{{"k\xfe", std::nan("")}};
    storage::cache_usuario(bad);
    storage::add_pendiente(2, "SAL\xffIDA", bad);
    storage::mark_sync_error(storage::get_pendientes()[0]["localId"].get<std::string>(), "m\xff");
    const Json store = read_store();
    EXPECT_EQ(store["pendientes"].size(), 2u);
    EXPECT_EQ(store["usuarios_por_id"]["2"]["fullname"], "a\xEF\xBF\xBD");
    EXPECT_TRUE(store["usuarios_por_id"]["2"]["typess"]["k\xEF\xBF\xBD"].is_null());
    EXPECT_EQ(storage::get_pendientes_count(), 2u);
    // Nothing was set aside, so each write found the file left by the one before it usable.
    EXPECT_TRUE(set_aside_files().empty());
}

TEST_F(OfflineStoreTest, ChangeByAnotherProgramIsSeenByTheNextOperation) {
    storage::add_pendiente(1, "ENTRADA");
    ASSERT_EQ(storage::get_pendientes_count(), 1u);
    // Rewritten in place, to the same length: only the text tells the change.
    std::string text = read_raw();
    const std::size_t at = text.find("\"synced\": false");
    ASSERT_NE(at, std::string::npos);
    // Both texts are 15 characters long, the new one thanks to its final blank. A store that
    // noticed changes by file size alone would miss this one.
    text.replace(at, 15, "\"synced\": true ");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // count is asked for.
    std::ofstream(store_path(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
}

#ifndef _WIN32
// A failed write must leave neither the file nor any copy kept in memory changed. Otherwise later
// reads would report a registration that was never stored, or the next write would save it after
// all.
TEST_F(OfflineStoreTest, ChangeThatCouldNotBeWrittenIsNotSeenAfterwards) {
    storage::cache_usuario(full_user(1, "1"));
    storage::add_pendiente(1, "ENTRADA");
    const std::string before = read_raw();
    {
        // A file-size limit makes the next write fail even for root.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // By default this signal ends the process when the limit is passed. Ignored, it lets the
        // write fail with an error that the store can report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit low = old;
        // The limit is the present size of the file. Both changes below make the content longer,
        // so neither fits.
        low.rlim_cur = before.size();
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        EXPECT_THROW(storage::add_pendiente(1, "SALIDA"), std::exception);
        EXPECT_THROW(storage::cache_usuario(full_user(7, "7")), std::exception);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // Restored before the checks, because the registration further down must be able to write
        // again.
        std::signal(SIGXFSZ, old_handler);
    }
    EXPECT_EQ(read_raw(), before);
    EXPECT_EQ(storage::get_pendientes_count(), 1u);
    // If the failed salida had been kept, user 1 would now be closed and the count above would be
    // 2.
    EXPECT_TRUE(storage::has_entrada_abierta(1));
    EXPECT_FALSE(storage::get_usuario_by_id(7).has_value());
    storage::add_pendiente(2, "ENTRADA");
    const Json pendientes = read_store()["pendientes"];
    // The first entrada and the new one. The salida that failed must not slip in with this write.
    ASSERT_EQ(pendientes.size(), 2u);
    EXPECT_EQ(pendientes[0]["tipo"], "ENTRADA");
    EXPECT_EQ(pendientes[1]["idUser"], 2);
}

#endif

TEST(IdFromJson, ReadsIdsLeniently) {
    // Zero stands for "no usable id", and users with it are not cached. Fractions are cut toward
    // zero, so -7.9 gives -7, but the text "1.5" gives 0 because text must be a whole number.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers are not
    // passed through one. Values outside the signed 64-bit range give 0 and do not wrap round.
    const std::vector<std::pair<Json, std::int64_t>> cases = {
        {7, 7},
        {-7, -7},
        {Json(9007199254740993ULL), 9007199254740993LL},
        {Json(18446744073709551615ULL), 0},
        {7.9, 7},
        {-7.9, -7},
        {1e300, 0},
        {"12", 12},
        {" 12 ", 12},
        {"+12", 12},
        // One sign at most: the session's numbers were read that way, and now ids are too.
        {"+-5", 0},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"12a", 0},
        {"1.5", 0},
        {"", 0},
        {true, 1},
        {false, 0},
        {nullptr, 0},
        {Json::array({1}), 0},
        {Json::object(), 0},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(storage::id_from_json(value), expected) << value.dump();
}

// Each call reads, changes and writes the whole file, so two that overlapped without a lock would
// lose one of the changes.
TEST_F(OfflineStoreTest, ConcurrentAddsAndCachesLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    // Sized before the threads start, so each writes only to its own list and needs no lock for
    // it.
    std::vector<std::vector<std::string>> added(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &added] {
            for (int i = 0; i < kEach; ++i) {
                // Ids never meet: the first thread uses 1 to 25 and the last 3001 to 3025. Adding
                // 1 keeps the very first from being 0, which would not be cached.
                const int id = t * 1000 + i + 1;
                storage::cache_usuario(Json{{"id", id}, {"ci", std::to_string(id)}});
                added[t].push_back(
                    storage::add_pendiente(id, "ENTRADA")["localId"].get<std::string>());
            }
        });
    }
    for (auto& th : threads) th.join();
    const Json store = read_store();
    // A multiset keeps repeated ids, so a record stored twice fails the count of one below, where
    // a set would hide it.
    std::multiset<std::string> in_file;
    for (const auto& p : store["pendientes"]) in_file.insert(p["localId"].get<std::string>());
    EXPECT_EQ(in_file.size(), static_cast<std::size_t>(kThreads * kEach));
    for (const auto& ids : added) {
        for (const auto& id : ids) EXPECT_EQ(in_file.count(id), 1u);
    }
    // 4 threads with 25 users each make 100 entries in both indexes. The entries by cédula come
    // from cache_usuario alone, as the registrations pass no user.
    EXPECT_EQ(store["usuarios_por_id"].size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(store["usuarios_por_ci"].size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
