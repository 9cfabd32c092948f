// Inputs the fuzz targets found faults with (fuzz/), read back through the store. The
// fault itself, a read past the end of the parse buffer, shows only under
// AddressSanitizer: the fuzz build replays this input on every run, and these tests keep
// its reading right in every build.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/temp_data_dir.h"
#include "config.h"
#include "storage/storage.h"

namespace fs = std::filesystem;

namespace {

class StoreFuzzFindings : public testing_support::TempDataDir {
protected:
    void write_store(const std::string& text) {
        fs::create_directories(config::DATA_DIR);
        std::ofstream out(config::DATA_DIR / "asistencia_offline.json", std::ios::binary);
        out << text;
    }
};

// A store as the station writes it, 1082 bytes: its last whitespace scan loaded the
// 16-byte block past the end of the buffer that held it.
const std::string kStoreEndingMidBlock = R"({
  "usuarios_por_id": {
    "7": {
      "id": 7,
      "fullname": "Ana",
      "surnames": "Pérez",
      "ci": "1234567",
      "email": null,
      "typess": null,
      "specialty": null,
      "verifyuser": null,
      "entradaAbierta": true,
      "ultimaEntrada": "2026-06-15T08:00:00",
      "cachedAt": "2026-06-15T08:00:01"
    }
  },
  "usuarios_por_ci": {
    "1234567": {
      "id": 7,
      "fullname": "Ana",
      "ci": "1234567",
      "entradaAbierta": true
    }
  },
  "pendientes": [
    {
      "localId": "3f2b8c1e-0a4d-4b7e-9c2a-5d6e7f809a1b",
      "idUser": 7,
      "tipo": "ENTRADA",
      "fechaRegistro": "2026-06-15T08:00:00",
      "synced": false,
      "error": null,
      "fullname": "Ana",
      "surnames": "Pérez",
      "ci": "1234567"
    },
    {
      "localId": "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d",
      "idUser": "7",
      "tipo": "SALIDA",
      "fechaRegistro": "2026-06-15T12:00:00",
      "synced": true,
      "error": "Sin conexión",
      "fullname": "Ana",
      "surnames": "Pérez",
      "ci": "1234567"
    }
  ]
})";

TEST_F(StoreFuzzFindings, StoreEndingInsideAScanBlockReadsWhole) {
    ASSERT_EQ(kStoreEndingMidBlock.size(), 1082u);
    // Every length around it too, so the text's end falls at each place in a block.
    for (std::size_t pad = 0; pad < 16; ++pad) {
        SCOPED_TRACE(pad);
        write_store(kStoreEndingMidBlock + std::string(pad, ' '));
        const auto pending = storage::get_pendientes();
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0].at("localId"), "3f2b8c1e-0a4d-4b7e-9c2a-5d6e7f809a1b");
        EXPECT_EQ(storage::get_pendientes_count(), 1u);
        const auto by_ci = storage::get_usuario_by_ci("1234567");
        ASSERT_TRUE(by_ci.has_value());
        EXPECT_EQ(by_ci->at("id"), 7);
        // The pending ENTRADA leaves the entry open; the SALIDA was already sent.
        EXPECT_TRUE(storage::has_entrada_abierta(7));
    }
}

}  // namespace
