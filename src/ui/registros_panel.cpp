/*
 * Searches attendance records through the API client, lists them in a table and exports them to
 * Excel or PDF. A button sets whether dates count and calls load_async, which takes a snapshot of
 * the filter fields on the UI thread and gives it to a worker; the result returns to the UI
 * thread, where _render replaces _rows, the table and the count label. The exports write _rows, so
 * they cover the last rendered load. The _loading flag lets one load run at a time and must be
 * cleared on every way out. RegistrosModel holds ready-made texts, CellDelegate paints them and
 * ColumnFitter sets the column widths.
 */
#include "ui/registros_panel.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QComboBox>
#include <QDate>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "api/client.h"
#include "config.h"
#include "services/export.h"
#include "services/export_pdf.h"
#include "support/json_read.h"
#include "support/time_fmt.h"
#include "ui/look.h"
#include "ui/qt_scheduler.h"

namespace ui {

namespace {

using Json = support::Json;

// The columns, their titles and members are the exports' own.
constexpr int kColumns = static_cast<int>(exporting::kColumnCount);
// Limits only what the table and its tooltips show; the exports get the full values from _rows.
constexpr int kCellChars = 40;
constexpr int kTake = 500;
// Base widths in pixels, 810 in all; ColumnFitter widens them but never goes below them.
constexpr std::array<int, kColumns> kWidths = {120, 120, 120, 120, 110, 110, 110};
// Index into the exports' column list, so it must follow if the order there changes. It selects
// the bold font, the teal colour and the wider minimum.
constexpr int kEstadoColumn = 6;

// The inverse of qs(): UTF-8 with an explicit length, so a null character inside the text does not
// cut it short.
std::string to_std(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

QFont pixel_font(int size, bool bold) {
    QFont font;
    font.setPixelSize(size);
    font.setBold(bold);
    return font;
}

// The first `n` characters (code points, so a surrogate pair is never split).
QString cut_chars(const QString& text, int n) {
    // Counts characters but advances in UTF-16 units. For an emoji followed by "ab" and n = 2,
    // units goes from 0 to 2 to 3, which keeps the emoji and "a". A surrogate without its partner
    // counts as one character.
    qsizetype units = 0;
    for (int count = 0; units < text.size() && count < n; ++count) {
        const bool pair = text[units].isHighSurrogate() && units + 1 < text.size() &&
                          text[units + 1].isLowSurrogate();
        units += pair ? 2 : 1;
    }
    return text.left(units);
}

// A piece of an hour as a whole number: blanks around it and one sign are allowed,
// anything else but digits is not.
std::optional<int> parse_int(const QString& piece) {
    // Qt's trimming (it knows every Unicode blank), then the one whole-number rule.
    const auto value = support::parse_whole_text(to_std(piece.trimmed()));
    // Checked before the cast, which would otherwise turn a huge number into an unrelated small
    // one.
    if (!value || *value < std::numeric_limits<int>::min() ||
        *value > std::numeric_limits<int>::max()) {
        return std::nullopt;  // beyond int: out of every range anyway
    }
    return static_cast<int>(*value);
}

// The caption is read as UTF-8 and the object name as Latin-1, so names should stay plain ASCII.
// The button has no parent until a layout adopts it.
QPushButton* sized_button(const char* text, std::string_view fill, int width, int height,
                          const char* name) {
    QPushButton* button = make_button(QString::fromUtf8(text), fill);
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(width, height);
    return button;
}

}  // namespace

// The table's rows as display texts, worked out once per render so that painting and
// scrolling only read them.
class RegistrosModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // Also clears an earlier error, which takes the model from its single error row back to normal
    // rows. The change sits between the reset calls so that the view drops all it knew about the
    // old rows.
    void set_rows(std::vector<std::array<QString, kColumns>> cells) {
        beginResetModel();
        _cells = std::move(cells);
        _error.reset();
        endResetModel();
    }

    // Replaces the rows with one row that carries the message. The model fills only its first
    // column; _render adds the span that lets it use the full width.
    void set_error(QString error) {
        beginResetModel();
        _cells.clear();
        _error = std::move(error);
        endResetModel();
    }

    bool has_error() const { return _error.has_value(); }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A table has no child rows, so a valid parent must report none.
        if (parent.isValid()) return 0;
        return has_error() ? 1 : static_cast<int>(_cells.size());
    }

    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : kColumns;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        const int col = index.column();
        // In the error state _cells is empty, so this branch must answer before any cell is looked
        // up.
        if (has_error()) {
            switch (role) {
                case Qt::DisplayRole:
                case Qt::ToolTipRole:
                    // The tooltip carries the whole message, even where the painted text is
                    // clipped.
                    return col == 0 ? QVariant(*_error) : QVariant();
                case Qt::ForegroundRole:
                    return QColor(qs(config::COLOR_ERR));
                case Qt::FontRole:
                    return pixel_font(10, false);
                case Qt::BackgroundRole:
                    return QColor(qs(config::COLOR_TABLE_BG));
                case Qt::TextAlignmentRole:
                    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
                default:
                    return {};
            }
        }
        const auto row = static_cast<std::size_t>(index.row());
        // Guards the lookup against an index that lies beyond the current rows.
        if (row >= _cells.size()) return {};
        switch (role) {
            case Qt::DisplayRole:
            case Qt::ToolTipRole:
                return _cells[row][static_cast<std::size_t>(col)];
            case Qt::ForegroundRole:
                return QColor(qs(col == kEstadoColumn ? config::COLOR_TEAL : config::COLOR_TEXT));
            case Qt::FontRole:
                // These fonts are members because this role is asked for each painted cell;
                // building them once avoids repeating that work.
                return col == kEstadoColumn ? _bold_font : _normal_font;
            case Qt::BackgroundRole:
                return QColor(qs(config::COLOR_TABLE_BG));
            case Qt::TextAlignmentRole:
                return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
            default:
                return {};
        }
    }

    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        // Only the horizontal header has titles, and the range check protects the lookup in the
        // exports' columns.
        if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
        switch (role) {
            case Qt::DisplayRole:
                return qs(exporting::kColumns[static_cast<std::size_t>(section)].title);
            case Qt::FontRole:
                return pixel_font(11, true);
            case Qt::ForegroundRole:
                return QColor(Qt::white);
            case Qt::BackgroundRole:
                return QColor(qs(config::COLOR_HEADER));
            case Qt::TextAlignmentRole:
                return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
            default:
                return {};
        }
    }

private:
    std::vector<std::array<QString, kColumns>> _cells;
    std::optional<QString> _error;
    QFont _normal_font = pixel_font(10, false);
    QFont _bold_font = pixel_font(10, true);
};

// Paints a cell as a plain label would: its background, then its text clipped to the
// cell. The style's generic item painting (focus frames, decorations, eliding, and
// style-sheet rules for every cell) costs several times as much for the same look.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The painter is shared with the other cells, so the font, pen and clip set here must be
        // undone by restore().
        painter->save();
        painter->fillRect(option.rect, index.data(Qt::BackgroundRole).value<QColor>());
        painter->setFont(index.data(Qt::FontRole).value<QFont>());
        painter->setPen(index.data(Qt::ForegroundRole).value<QColor>());
        // Insets the text by 4 pixels on the left and 2 on the right. ColumnFitter allows for this
        // in the state column's minimum, so change both together.
        const QRect text_rect = option.rect.adjusted(4, 0, -2, 0);
        // Without the clip, a text longer than its column would run into the next cell.
        painter->setClipRect(option.rect);
        // The alignment is fixed here; the model's TextAlignmentRole is not consulted for cells.
        painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          index.data(Qt::DisplayRole).toString());
        painter->restore();
    }
};

// The columns fill the table's width: each keeps at least its base width, the state
// column at least its longest state, and the width beyond their sum is shared in
// proportion to the bases. Narrower than the sum, the table scrolls sideways.
class ColumnFitter : public QObject {
public:
    // Being a child of the table, the fitter is deleted with it, and its table pointer stays valid
    // for as long as it lives.
    ColumnFitter(QTableView* table, const QFont& state_font) : QObject(table), _table(table) {
        for (int col = 0; col < kColumns; ++col)
            _base[static_cast<std::size_t>(col)] = kWidths[static_cast<std::size_t>(col)];
        // The cell's text inset (see CellDelegate) and a few pixels of air.
        const int state =
            QFontMetrics(state_font).horizontalAdvance(QStringLiteral("EN_INSTALACIONES")) + 12;
        // The 12 added pixels are the inset of 4 + 2 and 6 of air. A state text 104 pixels wide
        // needs 116, which replaces the base of 110; a text of 98 or less leaves 110.
        _base[kEstadoColumn] = std::max(_base[kEstadoColumn], state);
        // The viewport is watched, not the table, because its width already excludes the frame and
        // a vertical scroll bar.
        table->viewport()->installEventFilter(this);
        fit();
    }

    // Example with bases adding up to 810 and a viewport of 1010: extra is 200, the 120 columns
    // get 29 more each, the next two 27 each, which makes 170 given. The last column takes the
    // remaining 30, and the widths add up to exactly 1010.
    void fit() {
        int total = 0;
        for (int w : _base) total += w;
        // Never negative: in a narrow viewport the columns keep their bases and the table scrolls.
        const int extra = std::max(0, _table->viewport()->width() - total);
        int given = 0;
        for (int col = 0; col < kColumns; ++col) {
            const int base = _base[static_cast<std::size_t>(col)];
            // Integer division loses fractions of a pixel; the last column absorbs them, so no gap
            // is left at the right edge.
            const int width =
                col + 1 < kColumns ? base + extra * base / total : base + extra - given;
            if (col + 1 < kColumns) given += extra * base / total;
            _table->setColumnWidth(col, width);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) fit();
        // The event is passed on, so the viewport still handles its own resize.
        return QObject::eventFilter(watched, event);
    }

private:
    QTableView* _table;
    std::array<int, kColumns> _base{};
};

RegistrosPanel::RegistrosPanel(QWidget* parent, api::ApiClient& api)
    : QWidget(parent),
      _api(api),
      _opener([](const std::filesystem::path& path) { exporting::open_file(path); }) {
    setObjectName(QStringLiteral("registros_panel"));
    // A QWidget subclass does not paint a style-sheet background unless this attribute is set.
    setAttribute(Qt::WA_StyledBackground, true);
    // By class, not by object name: the host may rename the panel.
    setStyleSheet(QStringLiteral("ui--RegistrosPanel { background: white; border-radius: 10px; }"));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(14, 12, 14, 12);
    root->setSpacing(8);

    // Head: title and count on the left, ACTUALIZAR on the right.
    auto* head = new QHBoxLayout;
    auto* head_left = new QVBoxLayout;
    head_left->setSpacing(2);
    auto* title =
        make_label(QStringLiteral("REGISTROS DE INGRESO"), config::COLOR_HEADER, 16, true);
    title->setObjectName(QStringLiteral("registros_title"));
    count_label = make_label(QStringLiteral("Actualizando..."), config::COLOR_MUTED, 12, false);
    count_label->setObjectName(QStringLiteral("count_label"));
    // This label also shows load errors and the paths of exported files, which can be longer than
    // one line.
    count_label->setWordWrap(true);
    head_left->addWidget(title);
    head_left->addWidget(count_label);
    head->addLayout(head_left, 1);
    auto* actualizar = sized_button("ACTUALIZAR", config::COLOR_ACCENT, 110, 34, "btn_actualizar");
    // With the panel as context object, the connection ends when the panel is destroyed.
    connect(actualizar, &QPushButton::clicked, this, [this] { refresh_without_dates(); });
    head->addWidget(actualizar, 0, Qt::AlignTop);
    root->addLayout(head);

    // Filter box.
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("filtros_box"));
    set_background(box, config::COLOR_SECTION, 8);
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(12, 10, 12, 10);
    box_layout->setSpacing(6);
    box_layout->addWidget(
        make_label(QStringLiteral("FILTROS DE BÚSQUEDA"), config::COLOR_HEADER, 12, true));

    // Builds a label above its entry and adds both to the row. "Fecha desde (dd/mm/aaaa)" gives
    // the label "Fecha desde", while the placeholder keeps the whole text with its format hint.
    // Equal stretch makes the two fields of a row equally wide.
    auto make_field = [](const char* text, const char* name, const QString& value,
                         QHBoxLayout* row) {
        const QString whole = QString::fromUtf8(text);
        const qsizetype paren = whole.indexOf(QLatin1Char('('));
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* label = make_label((paren < 0 ? whole : whole.left(paren)).trimmed(),
                                 config::COLOR_TEXT, 11, true);
        auto* entry = new QLineEdit(value);
        entry->setObjectName(QString::fromLatin1(name));
        entry->setPlaceholderText(whole);
        entry->setFixedHeight(34);
        label->setBuddy(entry);
        column->addWidget(label);
        column->addWidget(entry);
        row->addLayout(column, 1);
        return entry;
    };
    auto* row1 = new QHBoxLayout;
    f_nombre = make_field("Nombre", "f_nombre", {}, row1);
    f_apellido = make_field("Apellido", "f_apellido", {}, row1);
    auto* row2 = new QHBoxLayout;
    f_cedula = make_field("Cédula", "f_cedula", {}, row2);
    f_correo = make_field("Correo", "f_correo", {}, row2);
    auto* row3 = new QHBoxLayout;
    // The date and time defaults already have the form _parse_fecha_hora accepts, so FILTRAR works
    // without touching them.
    f_desde = make_field("Fecha desde (dd/mm/aaaa)", "f_desde", QStringLiteral("01/01/2020"), row3);
    // The day the panel was built: it stays put while the window stays open.
    f_hasta = make_field("Fecha hasta (dd/mm/aaaa)", "f_hasta",
                         QDate::currentDate().toString(QStringLiteral("dd/MM/yyyy")), row3);
    auto* row4 = new QHBoxLayout;
    f_hora_desde = make_field("Hora desde (HH:mm)", "f_hora_desde", QStringLiteral("00:00"), row4);
    f_hora_hasta = make_field("Hora hasta (HH:mm)", "f_hora_hasta", QStringLiteral("23:59"), row4);
    // Adding the rows to the box's layout also gives their widgets the box as parent, and with it
    // their owner.
    for (auto* row : {row1, row2, row3, row4}) box_layout->addLayout(row);

    auto* row5 = new QHBoxLayout;
    auto* estado_label = make_label(QStringLiteral("Estado"), config::COLOR_TEXT, 11, true);
    f_estado = new QComboBox;
    f_estado->setObjectName(QStringLiteral("f_estado"));
    f_estado->setEditable(false);
    f_estado->addItems({QStringLiteral("Todos"), QStringLiteral("EN INSTALACIONES"),
                        QStringLiteral("COMPLETO"), QStringLiteral("PENDIENTE")});
    f_estado->setCurrentIndex(0);
    f_estado->setFixedWidth(180);
    estado_label->setBuddy(f_estado);
    row5->addWidget(estado_label);
    row5->addWidget(f_estado);
    row5->addStretch(1);
    box_layout->addLayout(row5);

    auto* row6 = new QHBoxLayout;
    auto* filtrar = sized_button("FILTRAR", config::COLOR_TEAL, 110, 36, "btn_filtrar");
    auto* excel = sized_button("EXCEL", config::COLOR_OK, 90, 36, "btn_excel");
    auto* pdf = sized_button("PDF", config::COLOR_ERR, 90, 36, "btn_pdf");
    connect(filtrar, &QPushButton::clicked, this, [this] { apply_filters(); });
    connect(excel, &QPushButton::clicked, this, [this] { _export_excel(); });
    connect(pdf, &QPushButton::clicked, this, [this] { _export_pdf(); });
    row6->addWidget(filtrar);
    row6->addWidget(excel);
    row6->addWidget(pdf);
    row6->addStretch(1);
    box_layout->addLayout(row6);
    root->addWidget(box);

    // Table: the header bar stays in place while the rows scroll under it.
    _model = new RegistrosModel(this);
    table = new QTableView;
    table->setObjectName(QStringLiteral("table"));
    table->setModel(_model);
    // Cell colours and fonts therefore come from the model's roles; the style sheet below covers
    // the table's background and the header.
    table->setItemDelegate(new CellDelegate(table));
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->hide();
    // One fixed height for each row, so the view never has to measure the contents of hundreds of
    // rows.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(26);
    QHeaderView* header = table->horizontalHeader();
    // The widths belong to ColumnFitter: the user cannot drag them, and the last section must not
    // stretch by itself.
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    // Owned by the table. The font must match the model's bold one, or the state column's minimum
    // would be measured wrongly.
    new ColumnFitter(table, pixel_font(10, true));
    table->setStyleSheet(
        QStringLiteral("QTableView#table { background: %1; border: none; }"
                       "QHeaderView::section { background: %2; color: white; font-weight: bold;"
                       " font-size: 11px; border: none; padding: 6px 4px; }")
            .arg(qs(config::COLOR_TABLE_BG), qs(config::COLOR_HEADER)));
    table->setMinimumHeight(220);
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    root->addWidget(table, 1);
}

RegistrosPanel::~RegistrosPanel() = default;

void RegistrosPanel::refresh_without_dates() {
    // Set before loading, because _filtros reads the flag. The text fields and the state still
    // apply; only the dates are left out.
    _usar_filtros_fecha = false;
    load_async();
}

void RegistrosPanel::apply_filters() {
    // The flag stays set after the load, so the filter description written into an export includes
    // the dates as well.
    _usar_filtros_fecha = true;
    load_async();
}

// Starts a load and returns at once; the result arrives later through _render. Runs on the UI
// thread, since it reads and writes widgets.
void RegistrosPanel::load_async() {
    // exchange() sets the flag and returns its old value in one step. A request made during a
    // running load is ignored, not queued.
    if (_loading->exchange(true)) return;

    // Read here and copied into the worker, which must not touch widgets.
    const Filtros filtros = _filtros();
    count_label->setText(QStringLiteral("Cargando registros..."));

    try {
        // The worker gets the client by reference and does not capture the panel. The client must
        // therefore outlive a running load, even if the panel is closed first; in that case the
        // scheduler drops the result.
        ui::run_worker(
            ui::make_scheduler(this), [&api = _api, filtros] { return _load(api, filtros); },
            [](std::string_view what) {
                return Loaded{Json::array(), failure_text(what, "Error desconocido")};
            },
            [this](const Loaded& loaded) {
                // Cleared before rendering, so a failure while rendering cannot block later loads.
                _loading->store(false);
                _render(loaded.first, loaded.second);
            });
    } catch (const std::exception& e) {
        // No worker could start: nothing would ever clear the flag.
        _loading->store(false);
        _render(Json::array(), std::string(e.what()));
    }
}

// Runs on the worker thread and uses only its arguments. The client applies the search text, dates
// and state; the four text filters are then checked here, row by row. The second member of the
// result is set only on failure, and that is what _render tests.
RegistrosPanel::Loaded RegistrosPanel::_load(api::ApiClient& api, const Filtros& filtros) {
    api::ListResult result = api.get_asistencias(
        filtros.busqueda, filtros.usar_fechas ? filtros.fecha_desde : std::nullopt,
        filtros.usar_fechas ? filtros.fecha_hasta : std::nullopt, filtros.estado, kTake);
    if (!result.ok) return {Json::array(), std::move(result.message)};
    // The needles arrive trimmed and in lower case from _filtros. An empty one is no condition.
    const std::array<std::pair<const char*, QString>, 4> checks = {{
        {"fullname", qs(filtros.nombre)},
        {"surnames", qs(filtros.apellido)},
        {"ci", qs(filtros.cedula)},
        {"email", qs(filtros.correo)},
    }};
    Json kept = Json::array();
    for (auto& row : result.rows) {
        bool keep = true;
        for (const auto& [key, needle] : checks) {
            if (needle.isEmpty()) continue;
            // The row's text is lowered too, so "ana" finds "Ana María". Accents still count:
            // "maria" does not match "María".
            if (!qs(support::text_form(support::member(row, key))).toLower().contains(needle)) {
                // One missed condition is enough to drop the row: a name and a cédula together
                // keep only rows that contain both.
                keep = false;
                break;
            }
        }
        if (keep) kept.push_back(std::move(row));
    }
    return {std::move(kept), std::nullopt};
}

// Collects the fields into one value that needs no widgets afterwards. load_async uses it for the
// request, and _do_export uses its description.
RegistrosPanel::Filtros RegistrosPanel::_filtros() const {
    Filtros f;
    const QString nombre = f_nombre->text().trimmed();
    const QString apellido = f_apellido->text().trimmed();
    const QString cedula = f_cedula->text().trimmed();
    const QString correo = f_correo->text().trimmed();

    const std::array<const QString*, 4> texts = {&nombre, &apellido, &cedula, &correo};
    int filled = 0;
    const QString* only = nullptr;
    for (const QString* text : texts) {
        if (!text->isEmpty()) {
            ++filled;
            only = text;
        }
    }
    // The search text is a single value, so it is sent only when exactly one field is filled.
    // "Ana" alone goes out as the search; with a correo added it stays empty and _load does the
    // matching by itself.
    if (filled == 1) f.busqueda = to_std(*only);

    const QString estado = f_estado->currentText();
    if (estado == QLatin1String("EN INSTALACIONES")) {
        // The value sent has an underscore where the shown text has a blank.
        f.estado = "EN_INSTALACIONES";
    } else if (!estado.isEmpty() && estado != QLatin1String("Todos")) {
        f.estado = to_std(estado);
    }

    f.usar_fechas = _usar_filtros_fecha;
    if (f.usar_fechas) {
        // A date or time that cannot be parsed yields no value, so that side of the range goes
        // without a limit.
        f.fecha_desde =
            _parse_fecha_hora(to_std(f_desde->text()), to_std(f_hora_desde->text()), false);
        f.fecha_hasta =
            _parse_fecha_hora(to_std(f_hasta->text()), to_std(f_hora_hasta->text()), true);
    }

    // The description keeps the text as typed, unlike the lowered needles below.
    QStringList parts;
    if (!nombre.isEmpty()) parts << QStringLiteral("Nombre: ") + nombre;
    if (!apellido.isEmpty()) parts << QStringLiteral("Apellido: ") + apellido;
    if (!cedula.isEmpty()) parts << QStringLiteral("Cédula: ") + cedula;
    if (!correo.isEmpty()) parts << QStringLiteral("Correo: ") + correo;
    if (f.usar_fechas) {
        parts << QStringLiteral("Desde: %1 %2").arg(f_desde->text(), f_hora_desde->text());
        parts << QStringLiteral("Hasta: %1 %2").arg(f_hasta->text(), f_hora_hasta->text());
    }
    if (!estado.isEmpty() && estado != QLatin1String("Todos"))
        parts << QStringLiteral("Estado: ") + estado;
    f.descripcion = to_std(parts.join(QStringLiteral(" | ")));

    // Lower case is required here because _load compares against lowered row text.
    f.nombre = to_std(nombre.toLower());
    f.apellido = to_std(apellido.toLower());
    f.cedula = to_std(cedula.toLower());
    f.correo = to_std(correo.toLower());
    return f;
}

// Turns a day/month/year date and a time into ISO-like text, or nothing when either is invalid.
// "05/03/2024" with "8:5" gives "2024-03-05T08:05:00". `end` marks the upper limit of a range and
// matters only for 23:59.
std::optional<std::string> RegistrosPanel::_parse_fecha_hora(std::string_view fecha,
                                                             std::string_view hora, bool end) {
    const QStringList date_parts = qs(fecha).trimmed().split(QLatin1Char('/'));
    if (date_parts.size() != 3) return std::nullopt;
    // Only ASCII digits pass, because toInt() alone would also accept a sign such as "+5".
    const auto all_digits = [](const QString& s, qsizetype min_len, qsizetype max_len) {
        if (s.size() < min_len || s.size() > max_len) return false;
        for (const QChar c : s) {
            if (c.unicode() < u'0' || c.unicode() > u'9') return false;
        }
        return true;
    };
    if (!all_digits(date_parts[0], 1, 2) || !all_digits(date_parts[1], 1, 2) ||
        !all_digits(date_parts[2], 4, 4)) {
        return std::nullopt;
    }
    const QDate date(date_parts[2].toInt(), date_parts[1].toInt(), date_parts[0].toInt());
    // Rejects dates that are well formed but do not exist, such as 31/02/2024.
    if (!date.isValid()) return std::nullopt;

    QString hour_text = qs(hora).trimmed();
    // A blank time means midnight, for the upper limit as well.
    if (hour_text.isEmpty()) hour_text = QStringLiteral("00:00");
    const QStringList pieces = hour_text.split(QLatin1Char(':'));
    const std::optional<int> hour = parse_int(pieces[0]);
    // The minutes may be left out: "8" is read as 08:00.
    const std::optional<int> minute =
        pieces.size() > 1 ? parse_int(pieces[1]) : std::optional<int>(0);
    if (!hour || !minute) return std::nullopt;

    int second = 0;
    // As an upper limit 23:59 becomes 23:59:59, so the day's last minute is included. Other times
    // keep second 0.
    if (end && *hour == 23 && *minute == 59) {
        second = 59;
    } else if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
        return std::nullopt;
    }
    return to_std(QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d", date.year(), date.month(),
                                    date.day(), *hour, *minute, second));
}

std::string RegistrosPanel::_fmt(const Json& value) { return exporting::_fmt_dt(value, 16); }

// Shows a finished load, good or failed, and must run on the UI thread. The table, the count label
// and _rows change together, so an export never uses rows from before an error.
void RegistrosPanel::_render(const Json& rows, const std::optional<std::string>& error) {
    if (error) {
        _rows = Json::array();
        _model->set_error(qs(*error));
        table->clearSpans();
        // The error row exists only after set_error; the span then lets the message in column 0
        // use the whole width.
        table->setSpan(0, 0, 1, kColumns);
        // Shortened for the label; the table row keeps the full text.
        count_label->setText(fitted_text(qs(*error)));
        return;
    }
    // Anything but an array counts as no rows, so the loop and the exports can rely on one.
    _rows = rows.is_array() ? rows : Json::array();

    std::vector<std::array<QString, kColumns>> cells;
    cells.reserve(_rows.size());
    for (const Json& row : _rows) {
        std::array<QString, kColumns> line;
        for (std::size_t col = 0; col < line.size(); ++col) {
            const exporting::Column& column = exporting::kColumns[col];
            const Json& value = support::member(row, column.key);
            // Time columns go through the exports' own formatter and the rest through text_form,
            // before the cut to kCellChars.
            line[col] =
                cut_chars(qs(column.is_time ? _fmt(value) : support::text_form(value)), kCellChars);
        }
        cells.push_back(std::move(line));
    }
    // Removes the span that an earlier error left on row 0, which would otherwise cover the first
    // record's other columns.
    table->clearSpans();
    _model->set_rows(std::move(cells));

    if (_rows.empty()) {
        count_label->setText(QStringLiteral("Sin registros. Prueba ACTUALIZAR o ajusta FILTRAR."));
    } else {
        count_label->setText(
            QStringLiteral("%1 registro(s) · actualizado %2")
                .arg(QString::number(_rows.size()), qs(support::format_local_now("%H:%M:%S"))));
    }
}

// Common path of both exports; `tipo` appears only in the messages and `writer` creates the file
// and returns its path. With no rows the writer is not called.
void RegistrosPanel::_do_export(const QString& tipo, const Writer& writer) {
    if (_rows.empty()) {
        count_label->setText(QStringLiteral("No hay registros para exportar %1.").arg(tipo));
        return;
    }
    try {
        const std::string descripcion = _filtros().descripcion;
        const std::string path = writer(_rows, descripcion);
        try {
            // Going through u8string marks the bytes as UTF-8, so accents in the path survive on
            // platforms with another narrow encoding. An empty opener is skipped.
            if (_opener) _opener(std::filesystem::path(std::u8string(path.begin(), path.end())));
        } catch (...) {
            // Opening the file is a courtesy; the file is written either way.
        }
        // Both values go into a single arg() call, so a "%1" inside the path is not taken for a
        // placeholder.
        count_label->setText(QStringLiteral("%1 guardado: %2").arg(tipo, qs(path)));
    } catch (const std::exception& e) {
        count_label->setText(
            fitted_text(QStringLiteral("Error al exportar %1: %2").arg(tipo, qs(e.what()))));
    }
}

void RegistrosPanel::_export_excel() {
    _do_export(QStringLiteral("Excel"), [](const Json& rows, std::string_view filtros) {
        return exporting::export_excel(rows, filtros);
    });
}

void RegistrosPanel::_export_pdf() {
    _do_export(QStringLiteral("PDF"), [](const Json& rows, std::string_view filtros) {
        return exporting::export_pdf(rows, filtros);
    });
}

}  // namespace ui
