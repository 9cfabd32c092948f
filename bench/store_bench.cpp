// Every offline store operation reads the whole file and every change writes it whole
// (through a durable replace), so each operation's cost follows the store's size: N
// cached users, each filed under its id and its cédula, and N pending records.
//
//   store_bench [--benchmark_filter=...]
// The store lives in a fresh directory under the system's temporary directory.

#include <filesystem>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "config.h"
#include "storage/storage.h"
#include "support/json_file.h"

namespace fs = std::filesystem;

namespace {

fs::path g_root;

std::string user_json(int id) {
    const std::string s = std::to_string(id);
    return R"({"id": )" + s + R"(, "fullname": "Usuario Ñandú )" + s +
           R"(", "surnames": "Pérez Gómez", )"
           R"("ci": "09)" +
           s + R"(", "email": "u)" + s +
           R"(@example.org", "typess": 2, )"
           R"("specialty": "Ingeniería en Sistemas", "verifyuser": true, "entradaAbierta": false, )"
           R"("ultimaEntrada": "2024-05-01T08:00:00", "cachedAt": "2024-05-01T08:00:01"})";
}

// Builds the store text directly (building it through the store itself would take N
// whole-file writes), then lets the store rewrite it once in its own file form.
void make_store(int n) {
    const fs::path app = g_root / std::to_string(n);
    config::init_paths_for_tests(app);
    if (fs::exists(config::DATA_DIR / "asistencia_offline.json")) return;
    std::string text = R"({"usuarios_por_id": {)";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) text += ", ";
        text += "\"" + std::to_string(i) + "\": " + user_json(i);
    }
    text += R"(}, "usuarios_por_ci": {)";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) text += ", ";
        text += "\"09" + std::to_string(i) + "\": " + user_json(i);
    }
    text += R"(}, "pendientes": [)";
    for (int i = 1; i <= n; ++i) {
        if (i > 1) text += ", ";
        const std::string s = std::to_string(i);
        text += R"({"localId": "00000000-0000-4000-8000-)" + std::string(12 - s.size(), '0') + s +
                R"(", "idUser": )" + s + R"(, "tipo": ")" + (i % 2 ? "ENTRADA" : "SALIDA") +
                R"(", "fechaRegistro": "2024-05-02T09:00:00", "synced": )" +
                (i % 3 ? "false" : "true") + R"(, "error": null, "fullname": "Usuario )" + s +
                R"(", "surnames": "Pérez", "ci": "09)" + s + R"("})";
    }
    text += "]}";
    support::ensure_dir(config::DATA_DIR);
    support::atomic_write(config::DATA_DIR / "asistencia_offline.json", text);
    storage::mark_synced("none");
}

void set_size(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    make_store(n);
    state.counters["file_MB"] =
        static_cast<double>(fs::file_size(config::DATA_DIR / "asistencia_offline.json")) / 1e6;
    // The station reads its store over and over: the figures are for a store already
    // parsed once, as after the first operation of a run (BM_first_read measures that one).
    storage::get_pendientes_count();
}

void BM_add_pendiente(benchmark::State& state) {
    set_size(state);
    const int n = static_cast<int>(state.range(0));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage::add_pendiente(1 + (i++ % n), "ENTRADA"));
    }
}

void BM_get_usuario_by_ci(benchmark::State& state) {
    set_size(state);
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    for (auto _ : state) {
        const std::string ci = "09" + std::to_string(1 + static_cast<int>(rng() % n));
        benchmark::DoNotOptimize(storage::get_usuario_by_ci(ci));
    }
}

void BM_get_usuario_by_id(benchmark::State& state) {
    set_size(state);
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    for (auto _ : state)
        benchmark::DoNotOptimize(storage::get_usuario_by_id(1 + static_cast<int>(rng() % n)));
}

void BM_has_entrada_abierta(benchmark::State& state) {
    set_size(state);
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(3);
    for (auto _ : state)
        benchmark::DoNotOptimize(storage::has_entrada_abierta(1 + static_cast<int>(rng() % n)));
}

void BM_get_pendientes_count(benchmark::State& state) {
    set_size(state);
    for (auto _ : state) benchmark::DoNotOptimize(storage::get_pendientes_count());
}

void BM_mark_synced(benchmark::State& state) {
    set_size(state);
    for (auto _ : state) storage::mark_synced("ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// A read that must parse: the first of a run, or one after another program changed the file.
void BM_first_read(benchmark::State& state) {
    set_size(state);
    const fs::path path = config::DATA_DIR / "asistencia_offline.json";
    const std::string text = support::read_text_file(path).value();
    bool spaced = false;
    for (auto _ : state) {
        state.PauseTiming();
        spaced = !spaced;
        support::atomic_write(path, spaced ? text + " " : text);
        state.ResumeTiming();
        benchmark::DoNotOptimize(storage::get_pendientes_count());
    }
}

// The durable replace alone (temporary file, flush to disk, rename, directory flush) of a
// text as large as the store: the part of every change that the JSON handling cannot cut.
void BM_atomic_write_only(benchmark::State& state) {
    set_size(state);
    const std::string text =
        support::read_text_file(config::DATA_DIR / "asistencia_offline.json").value();
    for (auto _ : state) support::atomic_write(config::DATA_DIR / "copy.json", text);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(BM_add_pendiente)->Apply(sizes);
BENCHMARK(BM_get_usuario_by_ci)->Apply(sizes);
BENCHMARK(BM_get_usuario_by_id)->Apply(sizes);
BENCHMARK(BM_has_entrada_abierta)->Apply(sizes);
BENCHMARK(BM_get_pendientes_count)->Apply(sizes);
BENCHMARK(BM_mark_synced)->Apply(sizes);
BENCHMARK(BM_first_read)->Apply(sizes);
BENCHMARK(BM_atomic_write_only)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    g_root = fs::temp_directory_path() / ("store-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(g_root);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(g_root, ec);
    return 0;
}
