// The attendance service against the development server through the outages of a
// school's network, one row each: a server that reads and never answers, packets dropped
// on its port (in a network namespace of the test's own), a connection refused (server
// stopped), and an API that stalls past the request time-out while the probe answers.
// Per row: what the look-up and the registration after it answer and how long each
// waits, and that the first registration once the server answers again goes online with
// the person's pending record first.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/client.h"
#include "common/temp_data_dir.h"
#include "config.h"
#include "fixture.h"
#include "private_network.h"
#include "seed.h"
#include "services/asistencia.h"
#include "storage/storage.h"

using nlohmann::json;

namespace devtest {
namespace {

std::string g_no_private_network;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A person without seeded history: the first registration is an entry.
constexpr std::int64_t kPerson = devserver::DEMO_PEOPLE_WITH_HISTORY + 3;
// Short enough for the stalled row to end in the test's time; the stall is longer.
constexpr double kRequestTimeout = 3.0;
constexpr int kStallMs = 9000;

class Outages : public testing_support::TempDataDir {
protected:
    void SetUp() override {
        TempDataDir::SetUp();
        server_ = std::make_unique<ServerProcess>();
        server_->keep_data();
        port_ = server_->port();
        data_ = server_->data_dir();
        http_ = std::make_unique<Http>(server_->base_url(), server_->ca_file().string());
        api::ClientOptions options;
        options.base_url = server_->base_url();
        options.ca_file = server_->ca_file().string();
        options.timeout_s = kRequestTimeout;
        client_ = std::make_unique<api::ApiClient>(options);
        service_ = std::make_unique<services::AsistenciaService>(*client_);
        const auto r =
            client_->login(devserver::DEMO_OPERATOR_EMAIL, devserver::DEMO_OPERATOR_PASSWORD);
        ASSERT_TRUE(r.ok) << r.message;
    }
    void TearDown() override {
        service_.reset();
        client_->close();
        client_.reset();
        server_.reset();
        std::error_code ec;
        std::filesystem::remove_all(data_.parent_path(), ec);
        TempDataDir::TearDown();
    }

public:
    void set_faults(const json& faults) {
        ASSERT_EQ(http_->post("_test/faults", {}, faults.dump()).status, 200);
    }
    std::int64_t requests_received() const {
        return http_->get("_test/faults").json().value("requests", -1);
    }
    void restart_server() {
        for (int attempt = 0;; ++attempt) {
            try {
                server_ = std::make_unique<ServerProcess>(
                    std::vector<std::string>{"--test-mode", "--port", std::to_string(port_)},
                    data_);
                server_->keep_data();
                return;
            } catch (const std::exception&) {
                // The port may be held for a moment by the process that just stopped.
                if (attempt == 20) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    }
    // The server's records of the person: (entries, exits).
    std::pair<int, int> server_records() const {
        const json rows = http_->get("api/ApiAsistencias?take=1000", http_->login()).json();
        std::pair<int, int> n{0, 0};
        for (const json& row : rows) {
            if (row.value("ci", "") != devserver::demo_people().at(kPerson - 1).ci) continue;
            ++n.first;
            if (row.contains("fechaSalida") && !row["fechaSalida"].is_null()) ++n.second;
        }
        return n;
    }

    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Http> http_;
    std::unique_ptr<api::ApiClient> client_;
    std::unique_ptr<services::AsistenciaService> service_;
    int port_ = 0;
    std::filesystem::path data_;
};

struct Row {
    const char* name;
    // Starts the outage; what it returns ends it when released (or `end` does).
    std::function<std::shared_ptr<void>(Outages&)> begin;
    std::function<void(Outages&)> end;
    bool needs_private_network = false;
    // The most the look-up may wait: at most the probe's two attempts, or, for the
    // stalled API, the probe and one request time-out.
    double lookup_max_s = 0;
    // Whether the server can count what reached it during the outage.
    bool countable = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The probe's bound: two attempts of the probe's total time-out, plus room for a busy
// machine. A silent network that waits out a request time-out instead would exceed it.
const double kProbeBound = 2 * config::PROBE_TIMEOUT + 3.0;
// An operation that does not probe (known offline) only reads and writes the store.
constexpr double kAtOnce = 1.5;

class OutageRows : public Outages, public ::testing::WithParamInterface<Row> {};

TEST_P(OutageRows, LookUpFromTheCacheThenRegistrationHeldOfflineWithoutProbing) {
    const Row& row = GetParam();
    if (row.needs_private_network && !in_private_network())
        GTEST_SKIP() << "packets cannot be dropped here: " << g_no_private_network;

    // Online first: the person is cached and the pooled connection is warm, as at a desk.
    const services::UsuarioLookup online = service_->get_usuario(kPerson);
    ASSERT_TRUE(online.ok) << online.message;
    ASSERT_FALSE(online.offline);

    std::shared_ptr<void> outage = row.begin(*this);
    auto t = std::chrono::steady_clock::now();
    services::UsuarioLookup lookup = service_->get_usuario(kPerson);
    const double lookup_s = seconds_since(t);
    EXPECT_TRUE(lookup.ok) << lookup.message;
    EXPECT_TRUE(lookup.offline);
    EXPECT_EQ(lookup.message, "Usuario cargado (modo offline)");
    ASSERT_TRUE(lookup.usuario.has_value());
    EXPECT_EQ(lookup.usuario->value("id", 0), kPerson);
    EXPECT_LE(lookup_s, row.lookup_max_s);
    EXPECT_TRUE(client_->known_offline());

    const std::int64_t before = row.countable ? requests_received() : 0;
    t = std::chrono::steady_clock::now();
    services::Json record = *lookup.usuario;
    const services::AutoRegistration reg = service_->registrar_auto(record);
    const double reg_s = seconds_since(t);
    EXPECT_TRUE(reg.ok) << reg.message;
    EXPECT_TRUE(reg.offline);
    EXPECT_EQ(reg.message, "ENTRADA guardada localmente (sin internet).");
    EXPECT_LE(reg_s, kAtOnce);
    if (row.countable) {
        EXPECT_EQ(requests_received(), before) << "the registration probed";
    }
    EXPECT_EQ(storage::get_pendientes_count(), 1u);
    std::printf("    %-16s look-up %.2f s, registration %.2f s\n", row.name, lookup_s, reg_s);

    outage.reset();
    if (row.end) row.end(*this);
    // The re-probe finds the server; the next registration goes online, the pending
    // entry first.
    EXPECT_TRUE(client_->is_online());
    EXPECT_FALSE(client_->known_offline());
    services::Json usuario = *lookup.usuario;
    const services::AutoRegistration back = service_->registrar_auto(usuario);
    EXPECT_TRUE(back.ok) << back.message;
    EXPECT_FALSE(back.offline);
    EXPECT_EQ(back.tipo, "SALIDA");
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    EXPECT_EQ(server_records(), std::make_pair(1, 1));
}

std::shared_ptr<void> no_handle() { return nullptr; }

INSTANTIATE_TEST_SUITE_P(
    , OutageRows,
    ::testing::Values(Row{"silent",
                          [](Outages& o) {
                              o.set_faults({{"silent", true}});
                              return no_handle();
                          },
                          [](Outages& o) {
                              o.set_faults({{"silent", false}});
                          },
                          false, kProbeBound, true},
                      Row{"packets_dropped",
                          [](Outages& o) -> std::shared_ptr<void> {
                              auto drop = std::make_shared<DroppedPort>(o.port_);
                              EXPECT_TRUE(drop->active()) << drop->error();
                              return drop;
                          },
                          {},
                          true,
                          kProbeBound,
                          false},
                      Row{"refused",
                          [](Outages& o) {
                              EXPECT_EQ(o.server_->stop(), 0);
                              o.server_.reset();
                              return no_handle();
                          },
                          [](Outages& o) { o.restart_server(); }, false, kAtOnce, false},
                      Row{"api_stalls",
                          [](Outages& o) {
                              o.set_faults({{"delayMs", kStallMs}, {"delayPath", "/api/"}});
                              return no_handle();
                          },
                          [](Outages& o) {
                              o.set_faults({{"delayMs", 0}});
                          },
                          false, kProbeBound + kRequestTimeout, true}),
    [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

TEST_F(Outages, ARegistrationUnansweredAfterAPositiveProbeIsAFailureNotAPendingRecord) {
    const services::UsuarioLookup online = service_->get_usuario(kPerson);
    ASSERT_TRUE(online.ok) << online.message;
    services::Json usuario = *online.usuario;
    // The probe answers; the registration is read and never answered: whether the server
    // stored it is unknown, so keeping it to send later could register it twice.
    set_faults({{"silent", true}, {"silentPath", "/api/"}});
    const services::AutoRegistration reg = service_->registrar_auto(usuario);
    EXPECT_FALSE(reg.ok);
    EXPECT_FALSE(reg.offline);
    EXPECT_EQ(reg.message.rfind("Error de conexión: ", 0), 0u) << reg.message;
    EXPECT_EQ(storage::get_pendientes_count(), 0u);
    // Nothing answered at all: the next person is served from the store at once.
    EXPECT_TRUE(client_->known_offline());
    const auto t = std::chrono::steady_clock::now();
    const services::UsuarioLookup next = service_->get_usuario(kPerson + 1);
    EXPECT_TRUE(next.ok) << next.message;
    EXPECT_TRUE(next.offline);
    EXPECT_LE(seconds_since(t), kAtOnce);
}

TEST_F(Outages, AnHttpErrorIsAnAnswerAndKeepsTheStationOnline) {
    // A look-up answered with a status, any status, is the server's answer.
    set_faults({{"answer",
                 {{"path", "/api/ApiAsistencias/usuario/"},
                  {"status", 502},
                  {"body", "{\"message\":\"Puerta de enlace caída\"}"}}}});
    const services::UsuarioLookup r = service_->get_usuario(kPerson);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.offline);
    EXPECT_EQ(r.message, "Puerta de enlace caída");
    EXPECT_FALSE(client_->known_offline());
}

}  // namespace
}  // namespace devtest

int main(int argc, char** argv) {
    // Before any thread: the namespace is the calling thread's and its later children's.
    devtest::g_no_private_network = devtest::enter_private_network();
    if (!devtest::g_no_private_network.empty())
        std::printf("note: %s; the rows that drop packets are skipped\n",
                    devtest::g_no_private_network.c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
