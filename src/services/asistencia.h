#pragma once
// AsistenciaService: decides for every look-up and registration whether the server or
// the offline store answers, and sends the registrations held offline. Called from
// background workers only; it keeps no state besides the client, its sync lock and the
// records accepted whose mark could not be written.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "api/client.h"

namespace services {

using Json = support::Json;

struct UsuarioLookup {
    bool ok = false;
    std::string message;
    std::optional<Json> usuario;
    bool offline = false;
};

struct Registration {
    bool ok = false;
    std::string message;
    bool offline = false;
};

struct AutoRegistration {
    bool ok = false;
    std::string message;
    std::optional<std::string> tipo;
    bool offline = false;
};

// What a run of sync_pendientes came to. Callers decide on the kind; the message is
// only shown.
enum class SyncKind {
    offline,     // the server could not be reached; nothing was tried
    signed_out,  // no stored session to send with
    nothing_pending,
    sent,       // at least one record was sent (some may have failed)
    none_sent,  // every record tried was refused or failed
    error,      // the run stopped on an error; the message says which
};

struct SyncSummary {
    int sent = 0;
    int failed = 0;
    std::string message;
    SyncKind kind = SyncKind::error;
};

class AsistenciaService {
public:
    explicit AsistenciaService(api::ApiClient& api);

    UsuarioLookup get_usuario(std::optional<std::int64_t> id,
                              std::optional<std::string> ci = std::nullopt);
    // The record's `entradaAbierta` is updated after a server success.
    Registration registrar_entrada(Json& record);
    Registration registrar_salida(Json& record);
    AutoRegistration registrar_auto(Json& record);
    SyncSummary sync_pendientes();

private:
    // Whether the server answers the operation: no while the client knows it unreachable
    // (no probe then: a silent network would cost each person a probe's time-outs),
    // otherwise the probe's answer.
    bool reachable();
    UsuarioLookup offline_usuario(std::optional<std::int64_t> id,
                                  const std::optional<std::string>& ci);
    // Sends the person's records still pending, oldest first, before the server is asked
    // about or registers that person online: it decides and checks against its own view,
    // which must already hold them. Failures leave the records pending, as a sync does.
    void send_pendientes_of(std::int64_t id);
    // Under _sync_lock: the server took the record, its mark is still to be written.
    bool awaiting_mark(const Json& pendiente) const;
    // Sends one pending record; the caller holds _sync_lock. True when the server took it.
    bool send_pendiente(const Json& pendiente);

    api::ApiClient& _api;
    std::mutex _sync_lock;
    // Under _sync_lock: records the server accepted whose mark could not be written yet.
    // They are never sent again; each run first retries their marks.
    std::set<std::string> _accepted_unmarked;
};

}  // namespace services
