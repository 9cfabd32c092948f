// A second process for the store tests.
//
//   store_child lock <file>     takes the single-instance lock on <file>; prints "locked"
//                               and holds it until its standard input closes, or prints
//                               "refused" and exits with status 3.
//   store_child writes <dir>    with <dir> as the application directory, adds pending
//                               records and caches users without end, printing each
//                               record's localId once its add has returned.
//   store_child exit <dir>      with <dir> as the application directory, starts workers
//                               that use the store without end, and ends the process
//                               (static destruction included) while they run; exits 0.
//   store_child op <dir> <what> [<arg>]
//                               with <dir> as the application directory, runs one store
//                               operation and prints its result: count, list,
//                               abierta <id>, usuario <id>, add <tipo>, cache <id>,
//                               synced <localId>, error <localId>, log <text> (an
//                               entry in error.log), camera <index> (prefs.json),
//                               session <token> (session.json). A failure prints
//                               "ERROR <message>" and exits with status 4.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "config.h"
#include "storage/storage.h"
#include "support/crash_log.h"
#include "support/platform.h"

namespace {

int run_op(const std::string& what, const std::string& arg) {
    try {
        if (what == "count") {
            std::printf("%zu\n", storage::get_pendientes_count());
        } else if (what == "list") {
            std::printf("%zu\n", storage::get_pendientes().size());
        } else if (what == "abierta") {
            std::printf("%d\n", storage::has_entrada_abierta(std::stoll(arg)) ? 1 : 0);
        } else if (what == "usuario") {
            std::printf("%d\n", storage::get_usuario_by_id(std::stoll(arg)).has_value() ? 1 : 0);
        } else if (what == "add") {
            const auto rec =
                storage::add_pendiente(7, arg, storage::Json{{"fullname", "Ana"}, {"ci", "7"}});
            std::printf("%s\n", rec["localId"].get<std::string>().c_str());
        } else if (what == "cache") {
            storage::cache_usuario(storage::Json{{"id", std::stoll(arg)}, {"fullname", "Ana"}});
            std::puts("ok");
        } else if (what == "synced") {
            storage::mark_synced(arg);
            std::puts("ok");
        } else if (what == "log") {
            support::log_error(arg);
            std::puts("ok");
        } else if (what == "camera") {
            storage::set_preferred_camera(std::stoi(arg));
            std::puts("ok");
        } else if (what == "session") {
            storage::save_session(storage::Json{{"token", arg}});
            std::puts("ok");
        } else if (what == "error") {
            storage::mark_sync_error(arg, "rechazado");
            std::puts("ok");
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::printf("ERROR %s\n", e.what());
        return 4;
    }
    return 0;
}

}  // namespace

// A worker still inside the store when the process ends: destroyed after the store's
// own state (this file is linked, and so constructed, before the libraries), it uses
// the store then and ends the process with 0 only when that worked on the right folder.
struct LateWorker {
    std::string app_dir;
    ~LateWorker() {
        if (app_dir.empty()) return;
        try {
            const auto rec = storage::add_pendiente(9, "ENTRADA");
            bool found = false;
            for (const auto& p : storage::get_pendientes())
                found = found || p["localId"] == rec["localId"];
            const bool ok = found && config::DATA_DIR == std::filesystem::path(app_dir) / "data";
            std::_Exit(ok ? 0 : 5);
        } catch (...) {
            std::_Exit(6);
        }
    }
};
LateWorker g_late_worker;

int main(int argc, char** argv) {
    // Files are created as the station creates them.
    platform::share_new_files_with_group();
    if (argc >= 4 && std::strcmp(argv[1], "op") == 0) {
        config::init_paths_for_tests(argv[2]);
        return run_op(argv[3], argc >= 5 ? argv[4] : "");
    }
    if (argc != 3) return 2;
    if (std::strcmp(argv[1], "exit") == 0) {
        config::init_paths_for_tests(argv[2]);
        storage::add_pendiente(1, "ENTRADA");
        for (int t = 0; t < 4; ++t) {
            std::thread([t] {
                try {
                    for (long i = 0;; ++i) {
                        if (t % 2 == 0)
                            storage::add_pendiente(t + 1, i % 2 ? "SALIDA" : "ENTRADA");
                        else
                            storage::get_pendientes_count();
                        // Busy, but not so busy that the store's lock, which is not fair,
                        // never comes to the exiting thread: without a pause the exit
                        // could wait minutes on a loaded machine while the store grew.
                        std::this_thread::sleep_for(std::chrono::microseconds(t % 2 ? 100 : 1000));
                    }
                } catch (...) {
                }
            }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        g_late_worker.app_dir = argv[2];
        std::exit(0);
    }
    try {
        if (std::strcmp(argv[1], "lock") == 0) {
            if (!platform::acquire_instance_lock(argv[2])) {
                std::puts("refused");
                return 3;
            }
            std::puts("locked");
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
            return 0;
        }
        if (std::strcmp(argv[1], "writes") == 0) {
            config::init_paths_for_tests(argv[2]);
            for (long i = 0;; ++i) {
                const auto id = static_cast<std::int64_t>(i % 50 + 1);
                if (i % 5 == 0) {
                    storage::cache_usuario(storage::Json{
                        {"id", id}, {"fullname", "Usuario Ñ"}, {"ci", std::to_string(id)}});
                }
                const auto rec = storage::add_pendiente(
                    id, i % 2 ? "SALIDA" : "ENTRADA",
                    storage::Json{{"fullname", "Usuario Ñ"}, {"ci", std::to_string(id)}});
                std::printf("%s\n", rec["localId"].get<std::string>().c_str());
                std::fflush(stdout);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
