// Runs a start routine that fails in the way named on the command line, under the crash
// guard, with the data directory below the given application directory:
//     crash_guard_child APP_DIR MODE
#include <stdexcept>
#include <string>
#include <thread>

#include "config.h"
#include "support/crash_log.h"

namespace {

struct NotAStdException {
    int code = 7;
};

[[noreturn]] void throw_logic_error() { throw std::logic_error("lanzada dentro de noexcept"); }

void throws_inside_noexcept() noexcept { throw_logic_error(); }

void run(const std::string& mode) {
    if (mode == "ok") return;
    if (mode == "runtime_error") throw std::runtime_error("fallo de prueba: ñandú");
    if (mode == "multiline") throw std::runtime_error("línea uno\nlínea dos");
    if (mode == "bad_utf8") throw std::runtime_error("código \xE9 invalido");
    if (mode == "nested") {
        try {
            throw std::invalid_argument("causa original");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("no se pudo abrir la ventana"));
        }
    }
    if (mode == "int") throw 42;
    if (mode == "custom") throw NotAStdException{};
    if (mode == "terminate") std::terminate();
    if (mode == "noexcept") throws_inside_noexcept();
    if (mode == "thread") {
        std::thread worker([] { throw std::runtime_error("fallo en un hilo"); });
        worker.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    config::init_paths_for_tests(argv[1]);
    const std::string mode = argv[2];
    return support::run_guarded([&mode] { run(mode); });
}
