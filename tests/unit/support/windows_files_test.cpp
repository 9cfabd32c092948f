// What a Windows desk does to the station's files that Linux does not: other programs
// holding a file open for seconds (backup, antivirus, sync clients), a read-only file, a
// reader of the instance lock, and paths past 260 characters.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/temp_data_dir.h"
#include "config.h"
#include "support/crash_log.h"
#include "support/json_file.h"
#include "support/platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Another program's handle on `path`, shared as `share` allows, closed after `hold`.
class HeldFile {
public:
    // The file is opened before the thread starts, so it is already held when the constructor
    // returns, and `hold` runs from about that moment.
    HeldFile(const fs::path& path, DWORD share, std::chrono::milliseconds hold) {
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(handle_, INVALID_HANDLE_VALUE) << "could not hold the file";
        releaser_ = std::thread([this, hold] {
            std::this_thread::sleep_for(hold);
            ::CloseHandle(handle_);
        });
    }
    // Joining makes the end of the holder's scope wait until the handle is closed, so code after
    // that scope finds the file free. A `std::thread` destroyed while still joinable would end the
    // process.
    ~HeldFile() { releaser_.join(); }
    // The thread keeps `this`, so the object has to stay in place until the join.
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::thread releaser_;
};

class WindowsFiles : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        fs::create_directories(config::DATA_DIR);
    }
};

TEST_F(WindowsFiles, AReplaceWaitsForAProgramThatHoldsTheFileForSeconds) {
    struct Case {
        const char* name;
        // Neither value includes FILE_SHARE_DELETE, so Windows refuses to rename over or delete
        // the file while the handle is open. With 0, even opening it to read fails.
        DWORD share;
    };
    // A scanner that lets others read, and one that lets nobody in at all.
    for (const Case& c : {Case{"reader", FILE_SHARE_READ}, Case{"exclusive", 0u}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, `reader.json` and `exclusive.json`, so one result cannot
        // carry over into the next.
        const fs::path target = config::DATA_DIR / (std::string(c.name) + ".json");
        support::atomic_write(target, "old");
        const auto start = Clock::now();
        {
            HeldFile held(target, c.share, std::chrono::milliseconds(2500));
            EXPECT_NO_THROW(support::atomic_write(target, "new"));
        }
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2400));
        EXPECT_EQ(support::read_text_file(target), "new");
    }
}

TEST_F(WindowsFiles, AFileHeldPastTheWaitFailsWithTheSpanishMessage) {
    const fs::path target = config::DATA_DIR / "held.json";
    support::atomic_write(target, "old");
    // FILE_SHARE_READ lets the content check below run while the handle is still open. The
    // destructor joins, so this test lasts at least the full ten seconds.
    HeldFile held(target, FILE_SHARE_READ, std::chrono::milliseconds(10000));
    try {
        support::atomic_write(target, "new");
        ADD_FAILURE() << "the replace reported success";
    } catch (const std::system_error& e) {
        // `rfind(prefix, 0)` looks only at position 0, so the result is 0 when the message starts
        // with the prefix and `npos` otherwise.
        EXPECT_EQ(std::string(e.what()).rfind("No se pudo reemplazar", 0), 0u) << e.what();
    }
    EXPECT_EQ(support::read_text_file(target), "old");
    int entries = 0;
    // Only `held.json` should be in the directory; a leftover temporary file would make the count
    // 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(config::DATA_DIR)) ++entries;
    EXPECT_EQ(entries, 1) << "the temporary file was left behind";
}

TEST_F(WindowsFiles, AnErrorLogHeldByAViewerStillGetsTheEntry) {
    const fs::path log = config::DATA_DIR / "error.log";
    { std::ofstream(log, std::ios::binary) << "earlier\r\n"; }
    {
        // The stream above is closed by its own block first. An open write handle would conflict
        // with a holder that shares only reading, and the hold would fail.
        HeldFile held(log, FILE_SHARE_READ, std::chrono::milliseconds(2500));
        support::log_error("No se pudo guardar el registro", nullptr);
    }
    // Read after the block, when the holder has let go. A log that cannot be read becomes an empty
    // string, so the search fails instead of dereferencing an empty optional.
    EXPECT_NE(support::read_text_file(log).value_or("").find("No se pudo guardar el registro"),
              std::string::npos);
}

TEST_F(WindowsFiles, AReadOnlyFileIsReplaced) {
    const fs::path target = config::DATA_DIR / "asistencia_offline.json";
    support::atomic_write(target, "old");
    // Windows denies replacing a file with this attribute. The ASSERT stops the test if the
    // attribute was not set, since the replace would then prove nothing.
    ASSERT_TRUE(::SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_NO_THROW(support::atomic_write(target, "new"));
    EXPECT_EQ(support::read_text_file(target), "new");
}

TEST_F(WindowsFiles, AProgramReadingTheLockFileDoesNotStopTheStation) {
    const fs::path lock = config::DATA_DIR / "station.lock";
    { std::ofstream(lock) << ""; }
    // As an editor or a backup opens a file to read it.
    HANDLE reader = ::CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The lock must be taken while `reader` is still open, so the handle is closed only
    // afterwards.
    EXPECT_TRUE(platform::acquire_instance_lock(lock));
    ::CloseHandle(reader);
}

TEST_F(WindowsFiles, PathsPastTwoHundredSixtyCharactersAreWritten) {
    // Each round adds a folder of about 50 characters, separator included, until the path reaches
    // 300: from 60 it goes 110, 160, 210, 260, 310. Every added name stays well below the
    // 255-character limit for a single component, so only the total length is put to the test.
    fs::path dir = config::DATA_DIR;
    while (dir.native().size() < 300) dir /= std::string(40, 'd') + " Estación";
    fs::create_directories(dir);
    const fs::path target = dir / "asistencia_offline.json";
    ASSERT_GT(target.native().size(), 260u);
    // The first write creates the file and the second replaces it, so both cases run on a long
    // path.
    support::atomic_write(target, "one");
    support::atomic_write(target, "two");
    EXPECT_EQ(support::read_text_file(target), "two");
}

}  // namespace
