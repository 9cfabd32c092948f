// The offline store reader on arbitrary file contents: the input is the store file, read
// through every public reading call, then written back once and read again, which must
// give the same pending records.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/storage.h"

namespace {

std::filesystem::path store_path() { return config::DATA_DIR / "asistencia_offline.json"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::use_private_app_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A store that cannot be used is set aside under a new name at the next write.
    fuzz::clear_data_dir();
    fuzz::write_file(store_path(), data, size);

    const storage::Json pending = storage::get_pendientes();
    if (!pending.is_array() || storage::get_pendientes_count() != pending.size()) std::abort();

    std::vector<std::int64_t> ids = {0, 1, -1};
    std::vector<std::string> cis = {"", "1234567"};
    for (const auto& p : pending) {
        if (const auto it = p.find("idUser"); it != p.end())
            ids.push_back(storage::id_from_json(*it));
        if (const auto it = p.find("ci"); it != p.end() && it->is_string())
            cis.push_back(it->get<std::string>());
    }
    for (const std::int64_t id : ids) {
        storage::get_usuario_by_id(id);
        storage::has_entrada_abierta(id);
    }
    for (const auto& ci : cis) {
        if (const auto u = storage::get_usuario_by_ci(ci); u && !u->is_object()) std::abort();
    }

    // Marking a record that does not exist rewrites the file and changes nothing.
    storage::mark_synced("no-such-record");
    if (storage::get_pendientes() != pending) std::abort();
    return 0;
}
