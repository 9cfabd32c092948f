/*
 * JSON values are turned into file text, and files are written and read back in a temporary
 * folder. The write tests look at the content, the permissions and what remains in the folder,
 * both after a successful replace and after a failed one.
 */
#include "support/json_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "common/file_text.h"
#include "common/temp_data_dir.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

class JsonFileTest : public testing_support::TempDataDir {};

// Members come out in insertion order, "token" before "fullname"; sorting by name would swap them.
TEST_F(JsonFileTest, FileFormKeepsOrderIndentAndNonAscii) {
    Json j;
    j["token"] = "abc";
    j["fullname"] = "Ñandú Pérez";
    j["list"] = Json::array();
    j["obj"] = Json::object();
    EXPECT_EQ(support::to_file_text(j),
              testing_support::native_lines(
                  "{\n  \"token\": \"abc\",\n  \"fullname\": \"Ñandú Pérez\",\n  \"list\": [],\n"
                  "  \"obj\": {}\n}"));
}

TEST_F(JsonFileTest, InvalidUtf8IsReplacedNotThrown) {
    // The literal is split because "\xffb" would be read as one longer hex escape.
    Json j = {{"x", std::string("a\xff") + "b"}};
    EXPECT_EQ(support::to_file_text(j), testing_support::native_lines("{\n  \"x\": \"a\xEF\xBF\xBD"
                                                                      "b\"\n}"));
}

TEST_F(JsonFileTest, AtomicWriteReplacesAndLeavesNoTemporaries) {
    const fs::path target = app_dir_ / "f.json";
    support::atomic_write(target, "one");
    // The first write didn't ask for owner-only, so the 0600 below must come from this one.
    support::atomic_write(target, "two", true);
    EXPECT_EQ(support::read_text_file(target).value(), "two");
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    // The target is the single entry expected; a leftover temporary would make it two.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_dir_)) ++entries;
    EXPECT_EQ(entries, 1);
}

#ifndef _WIN32
// Mode bits and the mask are POSIX's; on Windows files take the data folder's rights.
// Whatever the mask, a written file gives other accounts nothing; the owner-only one
// gives its group nothing either.
TEST_F(JsonFileTest, WrittenFilesAreNeverForOtherAccounts) {
    struct Case {
        mode_t mask;
        bool owner_only;
        unsigned mode;
    };
    // The mask still narrows the group's rights: 0660 without the bits of 022 is 0640. Owner-only
    // gives 0600 under either mask tried.
    for (const Case& c : {Case{0, false, 0660}, Case{002, false, 0660}, Case{022, false, 0640},
                          Case{0, true, 0600}, Case{002, true, 0600}}) {
        SCOPED_TRACE("umask " + std::to_string(c.mask) + (c.owner_only ? ", owner only" : ""));
        const fs::path target = app_dir_ / "f.json";
        // The mask belongs to the whole process, so it is put back before the assertions, which
        // can leave the test early.
        const mode_t old_mask = ::umask(c.mask);
        support::atomic_write(target, "{}", c.owner_only);
        ::umask(old_mask);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}
#endif

TEST_F(JsonFileTest, FailedReplaceThrowsAndLeavesNoTemporary) {
    // A directory standing where the file should be makes the replace fail, even as root.
    const fs::path target = app_dir_ / "f.json";
    // The inner folder shows that a failed replace doesn't empty what stood at the target.
    fs::create_directories(target / "inside");
    EXPECT_THROW(support::atomic_write(target, "new"), std::system_error);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(app_dir_)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(JsonFileTest, UnwritableLocationThrows) {
    const fs::path blocker = app_dir_ / "blocker";
    support::atomic_write(blocker, "a regular file");
    // A regular file can't be a parent folder, so this fails whatever the account's rights.
    EXPECT_THROW(support::atomic_write(blocker / "f.json", "x"), std::system_error);
}

// The valid text has sequences of one to four bytes. C0 AF would decode to 2F, which fits in one
// byte, and ED A0 80 to D800.
TEST(Utf8, Validation) {
    EXPECT_TRUE(support::is_valid_utf8("plain ñ — 😀"));
    EXPECT_FALSE(support::is_valid_utf8("\xff"));
    EXPECT_FALSE(support::is_valid_utf8("\xc3"));          // truncated
    EXPECT_FALSE(support::is_valid_utf8("\xc0\xaf"));      // overlong "/"
    EXPECT_FALSE(support::is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

}  // namespace
