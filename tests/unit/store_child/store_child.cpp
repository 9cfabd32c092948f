// A second process for the store tests.
//
//   store_child lock <file>     takes the single-instance lock on <file>; prints "locked"
//                               and holds it until its standard input closes, or prints
//                               "refused" and exits with status 3.
//   store_child writes <dir>    with <dir> as the application directory, adds pending
//                               records and caches users without end, printing each
//                               record's localId once its add has returned.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "config.h"
#include "services/storage.h"
#include "support/platform.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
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
                    storage::cache_usuario(storage::Json{{"id", id}, {"fullname", "Usuario Ñ"}, {"ci", std::to_string(id)}});
                }
                const auto rec = storage::add_pendiente(id, i % 2 ? "SALIDA" : "ENTRADA",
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
