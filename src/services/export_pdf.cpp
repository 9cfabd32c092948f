#include "services/export_pdf.h"

#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "config.h"
#include "services/pdf_font.h"
#include "support/time_fmt.h"

namespace fs = std::filesystem;

// The table is drawn with QPainter straight onto the QPdfWriter rather than through a
// QTextDocument table: for the panel's 500 rows the document's layout and paginated
// printing cost over half a second of UI-thread time, drawing directly about a tenth of
// that. Pagination, the repeated header row and wrapping are therefore done here.

namespace exporting {
namespace {

// 1152 dpi makes a point exactly 16 device pixels, so the 0.25-point grid is 4 whole
// pixels: a line under one pixel could be dropped, and a fractional one rounded.
constexpr int kResolutionDpi = 1152;
constexpr qreal kSideMarginPt = 24.0;
// Left to us; the same as the sides, which keeps the page's frame even.
constexpr qreal kTopBottomMarginPt = 24.0;
constexpr qreal kTitleFontPt = 18.0;
constexpr qreal kTitleSpaceAfterPt = 6.0;
constexpr qreal kBodyFontPt = 10.0;
constexpr qreal kBodyLeadingPt = 12.0;
constexpr qreal kSpaceBeforeTablePt = 12.0;
constexpr qreal kCellFontPt = 8.0;
constexpr qreal kCellPadXPt = 4.0;
constexpr qreal kCellPadYPt = 3.0;
constexpr qreal kGridPt = 0.25;

const QColor kGridColor{0x80, 0x80, 0x80};
const QColor kRowFirst{0xF5, 0xF5, 0xF5};                        // white smoke
const QColor kRowSecond = QColor::fromRgbF(0.95f, 0.97f, 1.0f);  // #F2F7FF

constexpr qreal px(qreal pt) { return pt * kResolutionDpi / 72.0; }

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QFont pdf_font(qreal size_pt, bool bold) {
    QFont f = pdf_base_font();
    f.setPointSizeF(size_pt);
    f.setBold(bold);
    return f;
}

std::vector<QString> pdf_cells(const Json& row) {
    std::vector<QString> out;
    out.reserve(kColumnCount);
    for (const Column& col : kColumns) {
        const Json& v = member(row, col.key);
        std::string text = col.is_time ? _fmt_dt(v) : text_form(v);
        if (col.pdf_cut != 0) text = utf8_prefix(text, col.pdf_cut);
        out.push_back(qs(text));
    }
    return out;
}

// Widths that fit `available`: columns keep their natural width when the sum fits;
// otherwise the widest are capped at one common width so that the sum is `available`.
std::vector<qreal> fit_widths(std::vector<qreal> natural, qreal available) {
    if (std::accumulate(natural.begin(), natural.end(), 0.0) <= available) return natural;
    std::vector<qreal> sorted = natural;
    std::sort(sorted.begin(), sorted.end());
    qreal used = 0;
    qreal cap = available / static_cast<qreal>(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const qreal share = (available - used) / static_cast<qreal>(sorted.size() - i);
        if (sorted[i] > share) {
            cap = share;
            break;
        }
        used += sorted[i];
    }
    for (qreal& w : natural) w = std::min(w, cap);
    return natural;
}

class TableWriter {
public:
    TableWriter(QPdfWriter& writer, QPainter& painter, const Json& rows)
        : _writer(writer),
          _painter(painter),
          _header_font(pdf_font(kCellFontPt, true)),
          _body_font(pdf_font(kCellFontPt, false)),
          _header_metrics(_header_font, &writer),
          _body_metrics(_body_font, &writer) {
        const QRect page = writer.pageLayout().paintRectPixels(kResolutionDpi);
        _page_width = page.width();
        _page_height = page.height();
        _header.reserve(kColumnCount);
        for (const Column& col : kColumns) _header.push_back(qs(col.title));
        if (rows.is_array()) {
            _body.reserve(rows.size());
            for (const Json& r : rows) _body.push_back(pdf_cells(r));
        }
        size_columns();
    }

    // Draws the table from `top` on the current page, opening new pages as needed; each
    // page's part of the table starts with the header row.
    void draw(qreal top) {
        const qreal header_h = row_height(_header, _header_metrics);
        std::vector<qreal> edges;  // the horizontal grid lines of this page's part
        qreal y = top;
        const auto start_segment = [&] {
            edges.assign(1, y);
            draw_row(_header, y, header_h, QColor(qs(config::COLOR_HEADER)), Qt::white, true);
            y += header_h;
            edges.push_back(y);
        };
        const auto next_page = [&] {
            draw_grid(edges);
            if (!_writer.newPage()) throw std::runtime_error("No se pudo añadir una página al PDF");
            y = 0;
            start_segment();
        };
        start_segment();
        const qreal page_room = _page_height - header_h;
        for (std::size_t i = 0; i < _body.size(); ++i) {
            const QColor& background = i % 2 == 0 ? kRowFirst : kRowSecond;
            const qreal h = row_height(_body[i], _body_metrics);
            if (h > page_room) {
                draw_split_row(_body[i], y, edges, background, next_page);
                continue;
            }
            if (y + h > _page_height) next_page();
            draw_row(_body[i], y, h, background, Qt::black, false);
            y += h;
            edges.push_back(y);
        }
        draw_grid(edges);
    }

private:
    void size_columns() {
        std::vector<qreal> natural(kColumnCount, 0.0);
        const auto widen = [&natural](const std::vector<QString>& cells, const QFontMetricsF& fm) {
            for (std::size_t c = 0; c < kColumnCount; ++c) {
                natural[c] = std::max(natural[c], fm.horizontalAdvance(cells[c]));
            }
        };
        widen(_header, _header_metrics);
        for (const auto& row : _body) widen(row, _body_metrics);
        for (qreal& w : natural) w = std::ceil(w + 2 * px(kCellPadXPt));
        _widths = fit_widths(natural, _page_width);
        _wraps.resize(kColumnCount);
        for (std::size_t c = 0; c < kColumnCount; ++c) _wraps[c] = _widths[c] < natural[c];
        _table_width = std::accumulate(_widths.begin(), _widths.end(), 0.0);
        _left = std::max<qreal>(0.0, (_page_width - _table_width) / 2);
    }

    qreal text_width(std::size_t c) const { return _widths[c] - 2 * px(kCellPadXPt); }

    static constexpr int kWrapFlags = Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWrapAnywhere;

    qreal row_height(const std::vector<QString>& cells, const QFontMetricsF& fm) const {
        qreal text_h = fm.height();
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            if (!_wraps[c] || cells[c].isEmpty()) continue;
            const QRectF box(0, 0, text_width(c), 1e9);
            text_h = std::max(text_h, fm.boundingRect(box, kWrapFlags, cells[c]).height());
        }
        return std::ceil(text_h + 2 * px(kCellPadYPt));
    }

    // A row taller than a page is drawn in parts, each as many lines as its page holds; the
    // cells that take one line (name, cédula, times) are on the first part, so the part
    // that says whose row it is never falls off a page.
    template <typename NextPage>
    void draw_split_row(const std::vector<QString>& cells, qreal& y, std::vector<qreal>& edges,
                        const QColor& background, const NextPage& next_page) {
        std::vector<std::vector<QString>> lines(kColumnCount);
        std::size_t total = 1;
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            lines[c] =
                _wraps[c] ? wrapped_lines(cells[c], text_width(c)) : std::vector<QString>{cells[c]};
            total = std::max(total, lines[c].size());
        }
        const qreal spacing = _body_metrics.lineSpacing();
        const auto lines_that_fit = [&](qreal room) {
            const qreal text_room = room - 2 * px(kCellPadYPt) - _body_metrics.height();
            return text_room < 0 ? std::size_t{0}
                                 : static_cast<std::size_t>(text_room / spacing) + 1;
        };
        std::size_t done = 0;
        while (done < total) {
            std::size_t take = std::min(total - done, lines_that_fit(_page_height - y));
            if (take == 0 ||
                (done == 0 && take < total && edges.size() > 2 && y > _page_height / 2)) {
                next_page();
                continue;
            }
            std::vector<QString> part(kColumnCount);
            for (std::size_t c = 0; c < kColumnCount; ++c) {
                for (std::size_t k = done; k < std::min(done + take, lines[c].size()); ++k) {
                    if (k > done) part[c] += QChar::LineSeparator;
                    part[c] += lines[c][k];
                }
            }
            const qreal h = std::ceil(_body_metrics.height() +
                                      static_cast<qreal>(take - 1) * spacing + 2 * px(kCellPadYPt));
            draw_part(part, y, h, background);
            y += h;
            edges.push_back(y);
            done += take;
        }
    }

    std::vector<QString> wrapped_lines(const QString& text, qreal width) const {
        QTextLayout layout(text, _body_font, &_writer);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAnywhere);
        layout.setTextOption(option);
        std::vector<QString> out;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            out.push_back(text.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        if (out.empty()) out.emplace_back();
        return out;
    }

    // One part of a split row: its lines from the top of the cell, as they were broken.
    void draw_part(const std::vector<QString>& cells, qreal y, qreal h, const QColor& background) {
        _painter.fillRect(QRectF(_left, y, _table_width, h), background);
        _painter.setFont(_body_font);
        _painter.setPen(Qt::black);
        qreal x = _left;
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            if (!cells[c].isEmpty()) {
                _painter.drawText(QRectF(x + px(kCellPadXPt), y + px(kCellPadYPt), text_width(c),
                                         h - px(kCellPadYPt)),
                                  Qt::AlignLeft | Qt::AlignTop, cells[c]);
            }
            x += _widths[c];
        }
    }

    void draw_row(const std::vector<QString>& cells, qreal y, qreal h, const QColor& background,
                  const QColor& text, bool header) {
        _painter.fillRect(QRectF(_left, y, _table_width, h), background);
        _painter.setFont(header ? _header_font : _body_font);
        _painter.setPen(text);
        const QFontMetricsF& fm = header ? _header_metrics : _body_metrics;
        // One line, centred vertically: the baseline sits half the glyph box below the middle.
        const qreal baseline = y + h / 2 + (fm.ascent() - fm.descent()) / 2;
        qreal x = _left;
        for (std::size_t c = 0; c < kColumnCount; ++c) {
            const qreal tx = x + px(kCellPadXPt);
            if (_wraps[c]) {
                _painter.drawText(QRectF(tx, y, text_width(c), h), kWrapFlags, cells[c]);
            } else if (!cells[c].isEmpty()) {
                _painter.drawText(QPointF(tx, baseline), cells[c]);
            }
            x += _widths[c];
        }
    }

    // The 0.25-point grey lines around and between the cells: `edges` holds the top of
    // the first row and the bottom of every row of one page's part of the table.
    void draw_grid(const std::vector<qreal>& edges) {
        const qreal w = px(kGridPt);
        const qreal top = edges.front();
        const qreal bottom = edges.back();
        qreal x = _left;
        for (std::size_t c = 0; c <= kColumnCount; ++c) {
            _painter.fillRect(QRectF(x - w / 2, top - w / 2, w, bottom - top + w), kGridColor);
            if (c < kColumnCount) x += _widths[c];
        }
        for (const qreal y : edges) {
            _painter.fillRect(QRectF(_left - w / 2, y - w / 2, _table_width + w, w), kGridColor);
        }
    }

    QPdfWriter& _writer;
    QPainter& _painter;
    QFont _header_font;
    QFont _body_font;
    QFontMetricsF _header_metrics;
    QFontMetricsF _body_metrics;
    qreal _page_width = 0;
    qreal _page_height = 0;
    qreal _left = 0;
    qreal _table_width = 0;
    std::vector<QString> _header;
    std::vector<std::vector<QString>> _body;
    std::vector<qreal> _widths;
    std::vector<bool> _wraps;
};

}  // namespace

std::string export_pdf(const Json& rows, std::string_view filtros) {
    const fs::path target =
        _exports_dir() / ("registros_" + support::format_local_now("%Y%m%d_%H%M%S") + ".pdf");
    const std::u8string u8 = target.u8string();
    std::string file_name(u8.begin(), u8.end());

    // Opened here rather than by QPdfWriter so that a file that cannot be created is an
    // error with its reason, not a silently empty export.
    QFile file(qs(file_name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw std::runtime_error("No se pudo crear " + file_name + ": " +
                                 file.errorString().toStdString());
    }

    {
        QPdfWriter writer(&file);
        writer.setResolution(kResolutionDpi);
        writer.setTitle(qs(kTitle));
        writer.setCreator(QStringLiteral("QUIRA"));
        const QPageLayout page(
            QPageSize(QPageSize::A4), QPageLayout::Landscape,
            QMarginsF(kSideMarginPt, kTopBottomMarginPt, kSideMarginPt, kTopBottomMarginPt),
            QPageLayout::Point);
        if (!writer.setPageLayout(page)) {
            throw std::runtime_error("No se pudo preparar la página del PDF " + file_name);
        }

        QPainter painter;
        if (!painter.begin(&writer)) {
            throw std::runtime_error("No se pudo escribir " + file_name);
        }
        const qreal width = writer.pageLayout().paintRectPixels(kResolutionDpi).width();

        // Texts are drawn as plain strings: "<" and "&" are never read as markup.
        qreal y = 0;
        const QFont title_font = pdf_font(kTitleFontPt, true);
        painter.setFont(title_font);
        painter.setPen(Qt::black);
        const qreal title_h = QFontMetricsF(title_font, &writer).height();
        painter.drawText(QRectF(0, y, width, title_h), Qt::AlignHCenter | Qt::AlignTop, qs(kTitle));
        y += title_h + px(kTitleSpaceAfterPt);

        const QFont body_font = pdf_font(kBodyFontPt, false);
        painter.setFont(body_font);
        const QFontMetricsF body_metrics(body_font, &writer);
        const auto paragraph = [&](const QString& text) {
            constexpr int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap;
            const QRectF box(0, y, width, 1e9);
            const qreal lines = std::max<qreal>(
                1.0, std::round(body_metrics.boundingRect(box, flags, text).height() /
                                body_metrics.lineSpacing()));
            const qreal h = lines * px(kBodyLeadingPt);
            painter.drawText(QRectF(0, y, width, h), flags, text);
            y += h;
        };
        paragraph(qs("Generado: " + support::format_local_now("%d/%m/%Y %H:%M:%S")));
        if (!filtros.empty()) paragraph(qs("Filtros: " + std::string(filtros)));
        y += px(kSpaceBeforeTablePt);

        TableWriter table(writer, painter, rows);
        table.draw(y);

        if (!painter.end()) throw std::runtime_error("No se pudo escribir " + file_name);
    }

    if (file.error() != QFileDevice::NoError || !file.flush()) {
        throw std::runtime_error("No se pudo escribir " + file_name + ": " +
                                 file.errorString().toStdString());
    }
    file.close();
    return file_name;
}

}  // namespace exporting
