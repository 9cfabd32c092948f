// The session and preferences readers on arbitrary file contents: session.json and
// prefs.json both hold the input.

#include <chrono>
#include <cstdlib>

#include "fuzz_support.h"
#include "storage/storage.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_private_app_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::write_file(config::SESSION_FILE, data, size);
    fuzz::write_file(config::DATA_DIR / "prefs.json", data, size);

    const storage::Json session = storage::load_session();
    if (!session.is_object()) std::abort();
    const auto now = std::chrono::sys_days(std::chrono::year(2026) / 6 / 15);
    const bool authenticated = storage::is_authenticated();
    const bool due = storage::needs_refresh(std::nullopt, now);
    // Nobody logged in never needs a refresh.
    if (due && !authenticated) std::abort();

    if (!storage::load_prefs().is_object()) std::abort();
    storage::get_preferred_camera();
    return 0;
}
