// What the UI thread does when a load of the records panel hands over a full list: the
// 500 rows replace the table (_render), and then the visible part is painted.
//
//   registros_bench [--benchmark_filter=...]
// Runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise. The figure to
// watch is the median of each benchmark.

#include <QAbstractItemView>
#include <QApplication>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "api/client.h"
#include "sample_rows.h"
#include "support/json_file.h"
#include "ui/registros_panel.h"

namespace {

using Json = support::Json;

struct Fixture {
    api::ApiClient client;
    ui::RegistrosPanel panel{nullptr, client};
    Json rows = bench_data::make_rows(500);
    Fixture() {
        panel.resize(1000, 800);
        panel.show();
        QApplication::processEvents();
    }
};

// Destroyed before the application object, like every widget.
std::unique_ptr<Fixture> g_fixture;

Fixture& fixture() {
    if (!g_fixture) g_fixture = std::make_unique<Fixture>();
    return *g_fixture;
}

void BM_Render500(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        f.panel._render(f.rows, std::nullopt);
    }
    if (f.panel.rows().size() != 500) state.SkipWithError("rows not shown");
}
BENCHMARK(BM_Render500)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The same, with the pending events handled and the table's visible rows painted
// before the clock stops.
void BM_Render500Painted(benchmark::State& state) {
    Fixture& f = fixture();
    auto* table = f.panel.findChild<QAbstractItemView*>(QStringLiteral("table"));
    if (table == nullptr) {
        state.SkipWithError("no table");
        return;
    }
    for (auto _ : state) {
        f.panel._render(f.rows, std::nullopt);
        QApplication::processEvents();
        table->viewport()->repaint();
    }
}
BENCHMARK(BM_Render500Painted)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_fixture.reset();
    return 0;
}
