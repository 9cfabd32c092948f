#pragma once
// RegistrosPanel: the scan window's list of the attendance records held by the server,
// with text, date, time and state filters, and its exports to XLSX and PDF.
//
// Loads run on one detached worker at a time; a request made while one runs is dropped,
// not queued. The worker touches no widget and hands its result to the UI thread through
// the Qt scheduler, so a result that arrives after the panel is gone is dropped.

#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json_file.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;

namespace api {
class ApiClient;
}

namespace ui {

class RegistrosModel;

class RegistrosPanel : public QWidget {
    Q_OBJECT

public:
    using Json = support::Json;
    // export_excel / export_pdf: rows and filter description in, full path written out.
    using Writer = std::function<std::string(const Json& rows, std::string_view filtros)>;
    using Opener = std::function<void(const std::filesystem::path&)>;

    // The inputs of one load, captured on the UI thread before the worker starts.
    struct Filtros {
        std::optional<std::string> busqueda;
        std::optional<std::string> fecha_desde;
        std::optional<std::string> fecha_hasta;
        std::optional<std::string> estado;
        std::string descripcion;
        bool usar_fechas = false;
        // Trimmed and lower-cased; empty when the field is empty.
        std::string nombre;
        std::string apellido;
        std::string cedula;
        std::string correo;
    };

    RegistrosPanel(QWidget* parent, api::ApiClient& api);
    ~RegistrosPanel() override;

    void refresh_without_dates();
    void apply_filters();
    void load_async();
    void _export_excel();
    void _export_pdf();

    Filtros _filtros() const;
    // A date "d/m/yyyy" and an hour "H[:M[:...]]" as "%Y-%m-%dT%H:%M:%S"; nothing when
    // either does not read. An end bound at 23:59 reaches the last second of the day.
    static std::optional<std::string> _parse_fecha_hora(std::string_view fecha,
                                                        std::string_view hora, bool end);
    // A server time as the table shows it: the export's format, cut at 16 characters.
    static std::string _fmt(const Json& value);
    void _render(const Json& rows, const std::optional<std::string>& error);
    void _do_export(const QString& tipo, const Writer& writer);

    // The rows shown now, in display order; exports write exactly these.
    const Json& rows() const { return _rows; }
    bool usar_filtros_fecha() const { return _usar_filtros_fecha; }
    bool loading() const { return _loading->load(); }
    // Replaces the call that opens a written export (the desktop's default application).
    void set_file_opener(Opener opener) { _opener = std::move(opener); }

private:
    // On a worker: the server's records that pass the text filters, or the reason there
    // are none.
    using Loaded = std::pair<Json, std::optional<std::string>>;
    static Loaded _load(api::ApiClient& api, const Filtros& filtros);

    api::ApiClient& _api;
    Json _rows = Json::array();
    bool _usar_filtros_fecha = false;
    // Shared with the worker, which clears it as its last step: the panel may already be
    // gone by then.
    std::shared_ptr<std::atomic<bool>> _loading = std::make_shared<std::atomic<bool>>(false);
    Opener _opener;

    QLabel* count_label = nullptr;
    QLineEdit* f_nombre = nullptr;
    QLineEdit* f_apellido = nullptr;
    QLineEdit* f_cedula = nullptr;
    QLineEdit* f_correo = nullptr;
    QLineEdit* f_desde = nullptr;
    QLineEdit* f_hasta = nullptr;
    QLineEdit* f_hora_desde = nullptr;
    QLineEdit* f_hora_hasta = nullptr;
    QComboBox* f_estado = nullptr;
    QTableView* table = nullptr;
    RegistrosModel* _model = nullptr;
};

}  // namespace ui
