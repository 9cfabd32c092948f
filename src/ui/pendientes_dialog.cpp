/*
 * Shows the offline store's pending registrations in a table and writes them to a spreadsheet on
 * request. The constructor builds the widgets and then loads the records once into _pendientes.
 * The export button later turns that same copy into export rows, so the file holds what the table
 * was filled from even if the store has changed since. Loading and exporting both report through
 * the message label, whose text and colour carry the result or the error.
 */
#include "ui/pendientes_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>
#include <string>

#include "config.h"
#include "services/export.h"
#include "storage/storage.h"
#include "storage/tipo.h"
#include "support/json_read.h"
#include "ui/look.h"

namespace ui {
namespace {

std::string text_of(const support::Json& record, const char* key) {
    return support::text_form(support::member(record, key));
}

}  // namespace

PendientesDialog::PendientesDialog(QWidget* parent)
    : QDialog(parent),
      open_export([](const std::filesystem::path& p) { exporting::open_file(p); }) {
    setObjectName(QStringLiteral("pendientes"));
    setWindowTitle(QStringLiteral("Registros pendientes de envío"));
    // Closing deletes the dialog, and so does accept() from the close button. It must therefore be
    // created with new, and its table and message pointers end with it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(820, 420);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(16, 14, 16, 12);

    table = new QTableWidget(0, 5, this);
    table->setObjectName(QStringLiteral("pendientes_table"));
    table->setHorizontalHeaderLabels({QStringLiteral("Nombre"), QStringLiteral("Cédula"),
                                      QStringLiteral("Tipo"), QStringLiteral("Hora local"),
                                      QStringLiteral("Último error")});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    col->addWidget(table, 1);

    // Must start empty: _load reads an empty text as "the store was read without an error".
    message = make_label(QString(), config::COLOR_TEXT);
    message->setObjectName(QStringLiteral("pendientes_message"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    col->addWidget(message);

    auto* row = new QHBoxLayout;
    auto* exportar = make_button(QStringLiteral("Exportar Excel"), config::COLOR_TEAL);
    exportar->setObjectName(QStringLiteral("pendientes_export"));
    connect(exportar, &QPushButton::clicked, this, [this] { _export(); });
    auto* cerrar =
        make_button(QStringLiteral("Cerrar"), config::COLOR_NEUTRAL, config::COLOR_NEUTRAL_PRESSED);
    cerrar->setObjectName(QStringLiteral("pendientes_close"));
    connect(cerrar, &QPushButton::clicked, this, &QDialog::accept);
    row->addWidget(exportar);
    row->addStretch(1);
    row->addWidget(cerrar);
    col->addLayout(row);

    // Comes last because it writes into both the table and the message label.
    _load();
}

void PendientesDialog::_load() {
    try {
        _pendientes = storage::get_pendientes();
    } catch (const std::exception& e) {
        // The table then shows no rows, and a later export still gets a valid array.
        _pendientes = support::Json::array();
        message->setText(QString::fromStdString(e.what()));
        set_label_color(message, config::COLOR_ERR);
    }
    // The rows must exist before setItem is called, since an item is placed only inside the
    // table's current range.
    table->setRowCount(static_cast<int>(_pendientes.size()));
    int r = 0;
    for (const support::Json& p : _pendientes) {
        // When one part is empty, trimmed() below removes the joining blank: "Ana" with empty
        // surnames gives "Ana", not "Ana ".
        const std::string nombre = text_of(p, "fullname") + " " + text_of(p, "surnames");
        const std::string error = text_of(p, "error");
        // Same order as the header labels set in the constructor; a change in one needs the same
        // change in the other.
        const QStringList cells{
            QString::fromStdString(nombre).trimmed(),
            QString::fromStdString(text_of(p, "ci")),
            QString::fromStdString(text_of(p, "tipo")),
            QString::fromStdString(exporting::_fmt_dt(support::member(p, "fechaRegistro"))),
            error.empty() ? QStringLiteral("Aún no enviado") : QString::fromStdString(error),
        };
        for (int c = 0; c < cells.size(); ++c) table->setItem(r, c, new QTableWidgetItem(cells[c]));
        ++r;
    }
    table->resizeColumnsToContents();
    // A text already present is the error set above, which the summary must not replace.
    if (message->text().isEmpty()) {
        message->setText(
            _pendientes.empty()
                ? QStringLiteral("No hay registros pendientes.")
                : QStringLiteral("Pendientes: %1. Se envían solos cuando hay conexión; "
                                 "los que el servidor rechaza quedan aquí con su error.")
                      .arg(_pendientes.size()));
    }
}

// Works only on its argument, so it can be called without a dialog.
support::Json PendientesDialog::export_rows(const support::Json& pendientes) {
    support::Json rows = support::Json::array();
    for (const support::Json& p : pendientes) {
        const std::string tipo = text_of(p, "tipo");
        const std::string error = text_of(p, "error");
        support::Json row = support::Json::object();
        row["fullname"] = support::member(p, "fullname");
        row["surnames"] = support::member(p, "surnames");
        row["ci"] = support::member(p, "ci");
        row["email"] = nullptr;
        // One of the two times is filled and the other is null. A type other than storage::kSalida
        // counts as an entry.
        row["fechaEntrada"] =
            tipo == storage::kSalida ? support::Json() : support::member(p, "fechaRegistro");
        row["fechaSalida"] =
            tipo == storage::kSalida ? support::member(p, "fechaRegistro") : support::Json();
        // With type T and error "timeout" the state reads "Pendiente (T): timeout"; without an
        // error it is "Pendiente (T)".
        row["estado"] = "Pendiente (" + tipo + ")" + (error.empty() ? std::string() : ": " + error);
        rows.push_back(std::move(row));
    }
    return rows;
}

void PendientesDialog::_export() {
    try {
        const std::string file =
            exporting::export_excel(export_rows(_pendientes), "Registros pendientes de envío");
        message->setText(QStringLiteral("Exportado: %1").arg(QString::fromStdString(file)));
        set_label_color(message, config::COLOR_OK);
        // The path is UTF-8 text, so it is converted explicitly and not through the platform's
        // narrow encoding.
        open_export(std::filesystem::u8path(file));
    } catch (const std::exception& e) {
        message->setText(
            QStringLiteral("No se pudo exportar: %1").arg(QString::fromStdString(e.what())));
        set_label_color(message, config::COLOR_ERR);
    }
}

}  // namespace ui
