#pragma once
// The list of registrations held offline and not yet accepted by the server, opened from
// the scan window's header: who, which type, the local time it was made and the last
// error the server gave, with an XLSX export through the records' export. It reads the
// offline store when opened and deletes nothing.

#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>

#include "support/json_file.h"

class QLabel;
class QTableWidget;

namespace ui {

class PendientesDialog : public QDialog {
    Q_OBJECT

public:
    explicit PendientesDialog(QWidget* parent);

    // The pending records as rows of the records' export: names, cédula, the time under
    // Entrada or Salida by type, and "Pendiente" with the last error as the state.
    static support::Json export_rows(const support::Json& pendientes);

    // Replaces the call that opens a written export (tests).
    std::function<void(const std::filesystem::path&)> open_export;

    QTableWidget* table = nullptr;
    QLabel* message = nullptr;

private:
    void _load();
    void _export();

    support::Json _pendientes = support::Json::array();
};

}  // namespace ui
