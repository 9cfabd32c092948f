/*
 * Each look-up or registration first tests whether the server can be reached, then goes either to
 * the API client or to the local store. On the online path the person's held records are sent
 * before the new request, and a successful answer refreshes the local copy. On the offline path
 * registrations are queued in the store, and look-ups are answered from its cache. A sync run
 * sends the whole queue through the same per-record routine. That routine and the set of accepted
 * but unmarked records rely on one lock, which keeps two threads from sending the same record
 * twice.
 */
#include "services/asistencia.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "storage/storage.h"
#include "storage/tipo.h"
#include "support/crash_log.h"

namespace services {

using storage::kEntrada;
using storage::kSalida;

namespace {

// Yields 0 for a record that is not an object or lacks the key. Since send_pendientes_of ignores
// ids of 0 or less, a record without an id triggers no sending.
std::int64_t record_id(const Json& record, const char* key) {
    if (!record.is_object()) return 0;
    const auto it = record.find(key);
    return it == record.end() ? 0 : storage::id_from_json(*it);
}

// A pending record's local id; "" when it has none.
std::string local_id_of(const Json& pendiente) {
    const auto it = pendiente.find("localId");
    return it != pendiente.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void set_entrada_abierta(Json& record, bool value) {
    if (record.is_object()) record["entradaAbierta"] = value;
}

std::string guardada_localmente(std::string_view tipo) {
    return std::string(tipo) + " guardada localmente (sin internet).";
}

// After the server has accepted, the local copy is best effort: a failure to write it
// must not turn the server's success into an error the operator would act on.
void cache_after_success(const Json& record) {
    try {
        storage::cache_usuario(record);
    } catch (...) {
        support::log_error(
            "No se pudo guardar el usuario en el archivo local tras la respuesta del servidor.",
            std::current_exception());
    }
}

bool try_mark_synced(const std::string& local_id) {
    // A store held for a moment by another program usually frees within these tries.
    constexpr int kAttempts = 3;
    // Two failures are each followed by a 100 ms pause and the third returns at once, so a stuck
    // record costs about 200 ms of sleep. Callers hold _sync_lock meanwhile, so raising the count
    // or the pause also delays other threads' registrations.
    for (int attempt = 1;; ++attempt) {
        try {
            storage::mark_synced(local_id);
            return true;
        } catch (...) {
            if (attempt == kAttempts) {
                support::log_error("No se pudo marcar como enviado el registro " + local_id +
                                       " (el servidor ya lo aceptó; no se volverá a enviar).",
                                   std::current_exception());
                return false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

// Only a reference is kept, so the client must outlive this service.
AsistenciaService::AsistenciaService(api::ApiClient& api) : _api(api) {}

bool AsistenciaService::reachable() { return !_api.known_offline() && _api.is_online(); }

UsuarioLookup AsistenciaService::get_usuario(std::optional<std::int64_t> id,
                                             std::optional<std::string> ci) {
    if (reachable()) {
        // The id wins when both are given. With only a ci, the id needed to pick out the pending
        // records comes from the cached copy; if there is none, nothing is sent first.
        if (id && *id > 0) {
            send_pendientes_of(*id);
        } else if (ci && !ci->empty()) {
            try {
                if (const auto cached = storage::get_usuario_by_ci(*ci))
                    send_pendientes_of(record_id(*cached, "id"));
            } catch (...) {
                // An unreadable store holds nothing to send first; the look-up goes on.
            }
        }
        api::UsuarioResult r = _api.get_usuario(id, ci);
        // Reading registers nothing, so a look-up that got no answer at all may be
        // answered from the cache; the registration after it then finds the client
        // knowing the server unreachable and is kept offline.
        if (!r.unreachable) {
            if (r.ok && r.usuario) cache_after_success(*r.usuario);
            return {r.ok, std::move(r.message), std::move(r.usuario), false};
        }
    }
    // Reached in two ways: the server was not reachable to begin with, or the look-up itself got
    // no answer. A refusal by the server has already been returned above and never falls back to
    // the cache.
    return offline_usuario(id, ci);
}

UsuarioLookup AsistenciaService::offline_usuario(std::optional<std::int64_t> id,
                                                 const std::optional<std::string>& ci) {
    std::optional<Json> cached;
    // Here the ci takes precedence, and a ci that misses is not followed by a cache search on the
    // id.
    if (ci && !ci->empty()) {
        cached = storage::get_usuario_by_ci(*ci);
    } else if (id && *id != 0) {
        cached = storage::get_usuario_by_id(*id);
    }
    if (cached) {
        Json usuario = std::move(*cached);
        // The cached flag may be older than registrations made since, so the store's current view
        // replaces it.
        usuario["entradaAbierta"] = storage::has_entrada_abierta(record_id(usuario, "id"));
        return {true, "Usuario cargado (modo offline)", std::move(usuario), true};
    }
    // An uncached person with a positive id still gets a minimal record, so that an entry or exit
    // can be registered offline. Id 42 becomes "Usuario #42" with empty surnames and ci. A ci
    // alone cannot do this, because pending records are keyed by id.
    if (id && *id > 0) {
        Json usuario = Json::object();
        usuario["id"] = *id;
        usuario["fullname"] = "Usuario #" + std::to_string(*id);
        usuario["surnames"] = "";
        usuario["ci"] = "";
        usuario["entradaAbierta"] = storage::has_entrada_abierta(*id);
        return {true, "Usuario por QR (modo offline)", std::move(usuario), true};
    }
    return {false, "Sin internet. Usuario no está en caché. Escanea el QR o conéctate.",
            std::nullopt, true};
}

Registration AsistenciaService::registrar_entrada(Json& record) {
    const std::int64_t id = record_id(record, "id");
    if (reachable()) {
        send_pendientes_of(id);
        api::OpResult r = _api.registrar_entrada(id);
        if (r.ok) {
            set_entrada_abierta(record, true);
            cache_after_success(record);
        }
        // Once the server has been chosen its answer stands: a failure is returned as it is and
        // nothing is queued.
        return {r.ok, std::move(r.message), false};
    }
    // The caller's record keeps its old flag on this path; offline look-ups ask the store instead.
    // An exception from the store reaches the caller, so success is reported only after the record
    // was added.
    storage::add_pendiente(id, kEntrada, record);
    return {true, guardada_localmente(kEntrada), true};
}

Registration AsistenciaService::registrar_salida(Json& record) {
    const std::int64_t id = record_id(record, "id");
    if (reachable()) {
        send_pendientes_of(id);
        api::OpResult r = _api.registrar_salida(id);
        if (r.ok) {
            set_entrada_abierta(record, false);
            cache_after_success(record);
        }
        return {r.ok, std::move(r.message), false};
    }
    storage::add_pendiente(id, kSalida, record);
    return {true, guardada_localmente(kSalida), true};
}

AutoRegistration AsistenciaService::registrar_auto(Json& record) {
    const std::int64_t id = record_id(record, "id");
    if (reachable()) {
        send_pendientes_of(id);
        api::AutoResult r = _api.registrar_auto(id);
        if (r.ok) {
            // The server picks the type here. If it reports neither known type, the flag stays as
            // it was and the record is still cached.
            if (r.tipo == kEntrada)
                set_entrada_abierta(record, true);
            else if (r.tipo == kSalida)
                set_entrada_abierta(record, false);
            cache_after_success(record);
        }
        return {r.ok, std::move(r.message), std::move(r.tipo), false};
    }
    // The store's view decides, not the record's own flag: the record may predate
    // registrations held offline since it was fetched.
    const std::string tipo(storage::has_entrada_abierta(id) ? kSalida : kEntrada);
    storage::add_pendiente(id, tipo, record);
    return {true, guardada_localmente(tipo), tipo, true};
}

bool AsistenciaService::awaiting_mark(const Json& pendiente) const {
    const std::string local_id = local_id_of(pendiente);
    // The empty check matters because records without a local id would otherwise all match one
    // another through "".
    return !local_id.empty() && _accepted_unmarked.contains(local_id);
}

bool AsistenciaService::send_pendiente(const Json& p) {
    const std::int64_t id = record_id(p, "idUser");
    const auto tipo_it = p.find("tipo");
    const std::string tipo =
        tipo_it != p.end() && tipo_it->is_string() ? tipo_it->get<std::string>() : "";
    const std::string local_id = local_id_of(p);

    api::OpResult r;
    if (tipo == kEntrada) {
        r = _api.registrar_entrada(id);
    } else if (tipo == kSalida) {
        r = _api.registrar_salida(id);
    } else {
        // An unknown type never reaches the server. It takes the same path as a refusal, so the
        // reason is noted on the record and the caller counts a failure.
        r = {false, "Tipo desconocido"};
    }
    if (r.ok) {
        // The result is true even when the mark fails, because the server already has the
        // registration. Remembering the id is what stops the still pending record from being sent
        // again.
        if (!try_mark_synced(local_id)) _accepted_unmarked.insert(local_id);
        return true;
    }
    try {
        storage::mark_sync_error(local_id, r.message);
    } catch (...) {
        // The record stays pending either way; only its last error is not kept.
        support::log_error("No se pudo guardar el error de envío del registro " + local_id + ".",
                           std::current_exception());
    }
    return false;
}

void AsistenciaService::send_pendientes_of(std::int64_t id) {
    if (id <= 0) return;
    // The mutex is not recursive, so this must not be called with it held; sync_pendientes
    // therefore calls send_pendiente directly. It is released on return, before the caller makes
    // its own request.
    std::lock_guard guard(_sync_lock);
    Json pendientes;
    try {
        pendientes = storage::get_pendientes();
    } catch (...) {
        // An unreadable store: nothing can be sent first; the operation itself goes on.
        return;
    }
    for (const Json& p : pendientes) {
        if (record_id(p, "idUser") == id && !awaiting_mark(p)) send_pendiente(p);
    }
}

SyncSummary AsistenciaService::sync_pendientes() {
    // Held to the end, so a second run waits and then finds only what is still pending.
    std::lock_guard guard(_sync_lock);
    // Asks is_online directly instead of reachable(), so a client that already counts the server
    // as offline does not end the run without a fresh check.
    if (!_api.is_online()) return {0, 0, "Sin conexión a internet.", SyncKind::offline};
    if (!storage::is_authenticated()) {
        return {0, 0, "Debes iniciar sesión para sincronizar.", SyncKind::signed_out};
    }
    // Marks are retried before the queue is read, so records marked now are no longer held back by
    // this set. Using the iterator from erase keeps the loop valid while entries are removed.
    for (auto it = _accepted_unmarked.begin(); it != _accepted_unmarked.end();) {
        it = try_mark_synced(*it) ? _accepted_unmarked.erase(it) : std::next(it);
    }
    Json pendientes = Json::array();
    // Records still waiting for their mark are left out and not counted; if they are all that
    // remains, the run reports nothing pending. Unlike in send_pendientes_of, a failure to read
    // the store is passed on to the caller.
    for (Json& p : storage::get_pendientes()) {
        if (!awaiting_mark(p)) pendientes.push_back(std::move(p));
    }
    if (pendientes.empty())
        return {0, 0, "No hay registros pendientes.", SyncKind::nothing_pending};

    SyncSummary summary;
    for (const Json& p : pendientes) {
        if (send_pendiente(p)) {
            ++summary.sent;
        } else {
            ++summary.failed;
        }
    }
    // One success is enough for the kind to be sent: 3 accepted out of 5 gives "Sincronizados: 3,
    // fallidos: 2". The queue was not empty, so zero sent means every attempt failed.
    if (summary.sent > 0) {
        summary.kind = SyncKind::sent;
        summary.message = "Sincronizados: " + std::to_string(summary.sent);
        if (summary.failed > 0) summary.message += ", fallidos: " + std::to_string(summary.failed);
    } else {
        summary.kind = SyncKind::none_sent;
        summary.message =
            "No se pudo sincronizar (" + std::to_string(summary.failed) + " error(es)).";
    }
    return summary;
}

}  // namespace services
