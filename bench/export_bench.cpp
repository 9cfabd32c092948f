// Exporting the records panel's largest list (500 rows) to XLSX and to PDF. Both run on
// the UI thread, which they hold for the whole export.
//
//   export_bench [--benchmark_filter=...]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise, and writes into
// a temporary directory that it removes. The figure to watch is the median.

#include <QGuiApplication>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "config.h"
#include "sample_rows.h"
#include "services/export.h"
#include "services/export_pdf.h"
#include "services/pdf_font.h"

namespace fs = std::filesystem;

namespace {

using exporting::Json;

const std::string kFiltros = "Texto: Pérez — Estado: COMPLETO — Desde: 01/05/2024";

void BM_ExportExcel500(benchmark::State& state) {
    const Json rows = bench_data::make_rows(500);
    for (auto _ : state) benchmark::DoNotOptimize(exporting::export_excel(rows, kFiltros));
}
BENCHMARK(BM_ExportExcel500)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ExportPdf500(benchmark::State& state) {
    const Json rows = bench_data::make_rows(500);
    for (auto _ : state) benchmark::DoNotOptimize(exporting::export_pdf(rows, kFiltros));
}
BENCHMARK(BM_ExportPdf500)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // The station's own PDF font, from the build tree, as the station registers it at start.
    if (!exporting::register_pdf_font(STATION_BUILD_ASSETS_DIR)) {
        std::fprintf(stderr, "the bundled PDF font did not load from %s\n",
                     STATION_BUILD_ASSETS_DIR);
        return 1;
    }

    const fs::path dir =
        fs::temp_directory_path() / ("export-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    config::init_paths_for_tests(dir);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
