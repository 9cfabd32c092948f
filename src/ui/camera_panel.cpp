// The camera panel of the scan window: the scanner, camera discovery and choice, the
// live preview with its guide, grid and presence line.
//
// Threads: _on_camera_frame and _on_camera_qr run on the capture thread and the
// discovery worker on its own; they touch no widget and reach the window only through
// the scheduler. Everything else runs on the UI thread, and all drawing is done on the
// reduced preview image, never on the camera frame.

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "config.h"
#include "services/storage.h"
#include "ui/look.h"
#include "ui/scan_window.h"

namespace ui {
namespace {

// The preview image is in RGB order when it is drawn on.
const cv::Scalar GREEN(34, 197, 94);
const cv::Scalar GUIDE_IDLE(226, 232, 240);
const cv::Scalar GRID_LINE(148, 163, 184);

constexpr int GUIDE_THICKNESS = 3;
constexpr int CELL_OUTLINE_THICKNESS = 2;
constexpr double OVERLAY_WEIGHT = 0.28;

// With no frame for this many looks a second apart, the preview says no camera answers.
constexpr int CAMERA_LOOK_MS = 1000;
constexpr int CAMERA_QUIET_LOOKS = 4;

}  // namespace

void ScanWindow::_make_camera(scanner::CameraScannerOptions options) {
    _open_source = options.open_source;
    _capture_link = std::make_shared<CaptureLink>();
    _capture_link->hand_back = schedule_after_;
    _capture_link->self = this;
    const int index = storage::get_preferred_camera();
    // The capture thread holds the link, not the window: it may outlive the window.
    camera = std::make_unique<scanner::CameraScanner>(
        [link = _capture_link](cv::Mat frame, scanner::PresenceResult presence) {
            _on_camera_frame(link, std::move(frame), std::move(presence));
        },
        [link = _capture_link](const std::string& text) { _on_camera_qr(link, text); }, index,
        std::move(options));
    connect(recargar_button, &QPushButton::clicked, this, [this] { _cargar_camaras(); });
    // activated: the operator's choice only, not the list being filled from code.
    connect(cam_combo, &QComboBox::activated, this,
            [this](int) { _on_camara_selected(cam_combo->currentText()); });
}

void ScanWindow::_cargar_camaras() {
    cam_status->setText(QStringLiteral("Detectando cámaras..."));
    std::thread([open = _open_source, hand_back = schedule_after_, self = this] {
        std::vector<scanner::CameraEntry> cams;
        try {
            cams = scanner::list_cameras(6, open);
        } catch (...) {
            // A probe that fails outright reads as no camera found.
            cams = {{0, "Cámara 0 (predeterminada)"}};
        }
        hand_back(0, [self, cams = std::move(cams)] { self->_apply_cameras(cams); });
    }).detach();
}

void ScanWindow::_apply_cameras(const std::vector<scanner::CameraEntry>& cams) {
    if (cams.empty()) return;
    _cameras.clear();
    QStringList values;
    for (const auto& [idx, label] : cams) {
        _cameras.emplace_back(idx, QString::fromStdString(label));
        values << QStringLiteral("%1 (#%2)").arg(QString::fromStdString(label)).arg(idx);
    }
    const int preferred = storage::get_preferred_camera();
    int sel = 0;
    for (std::size_t i = 0; i < _cameras.size(); ++i) {
        if (_cameras[i].first == preferred) {
            sel = static_cast<int>(i);
            break;
        }
    }
    cam_combo->clear();
    cam_combo->addItems(values);
    cam_combo->setCurrentIndex(sel);
    const int idx = _cameras[static_cast<std::size_t>(sel)].first;
    camera->set_camera_index(idx);
    try {
        storage::set_preferred_camera(idx);
    } catch (...) {
        // An unwritable preferences file costs only the memory of the choice.
    }
    cam_status->setText(QStringLiteral("%1 cámara(s) · activa: %2")
                            .arg(static_cast<qsizetype>(_cameras.size()))
                            .arg(values[sel]));
}

void ScanWindow::_on_camara_selected(const QString& choice) {
    if (_cameras.empty()) return;
    int pos = -1;
    for (int i = 0; i < cam_combo->count(); ++i) {
        if (cam_combo->itemText(i) == choice) {
            pos = i;
            break;
        }
    }
    if (pos < 0 || pos >= static_cast<int>(_cameras.size())) return;
    const auto& [idx, label] = _cameras[static_cast<std::size_t>(pos)];
    camera->set_camera_index(idx);
    try {
        storage::set_preferred_camera(idx);
    } catch (...) {
    }
    cam_status->setText(QStringLiteral("Usando: %1").arg(label));
    status_label->setText(QStringLiteral("Cámara activa: %1").arg(label));
}

void ScanWindow::_start_camera() {
    if (!camera->available()) {
        _preview_image = QImage();
        preview->setPixmap(QPixmap());
        preview->setText(QStringLiteral("zxing-cpp no instalado.\nUsa el lector físico o cédula."));
        return;
    }
    camera->start();
    if (!_camera_watched) {
        _camera_watched = true;
        schedule_on_ui(this, CAMERA_LOOK_MS, [this] { _watch_camera(); });
    }
}

void ScanWindow::_watch_camera() {
    if (_frames_shown != _frames_at_look) {
        _frames_at_look = _frames_shown;
        _quiet_looks = 0;
    } else if (++_quiet_looks == CAMERA_QUIET_LOOKS) {
        // A new frame's picture replaces this text.
        _preview_image = QImage();
        preview->setText(QStringLiteral(
            "Ninguna cámara responde.\nEl lector físico y la cédula siguen funcionando."));
    }
    schedule_on_ui(this, CAMERA_LOOK_MS, [this] { _watch_camera(); });
}

void ScanWindow::_on_camera_frame(const std::shared_ptr<CaptureLink>& link, cv::Mat frame,
                                  scanner::PresenceResult presence) {
    {
        const std::lock_guard lock(link->mutex);
        link->waiting.emplace(std::move(frame), std::move(presence));
        if (link->drawing) {
            link->wake.notify_one();
            return;
        }
        link->drawing = true;
    }
    try {
        std::thread(&ScanWindow::_draw_previews, link).detach();
    } catch (...) {
        // No thread to draw with: this frame is dropped, the next one tries again.
        const std::lock_guard lock(link->mutex);
        link->drawing = false;
        link->waiting.reset();
    }
}

// The reduction to the preview's size costs several milliseconds a frame: done here,
// off the UI thread, it leaves the UI thread only the hand-over of a finished image.
void ScanWindow::_draw_previews(std::shared_ptr<CaptureLink> link) {
    // Kept while frames keep coming, so a running camera does not start a thread a frame.
    constexpr auto IDLE = std::chrono::seconds(2);
    std::unique_lock lock(link->mutex);
    for (;;) {
        if (!link->wake.wait_for(lock, IDLE, [&] { return link->waiting.has_value(); })) {
            link->drawing = false;
            return;
        }
        CaptureLink::Frame item = std::move(*link->waiting);
        link->waiting.reset();
        lock.unlock();
        cv::Mat image = _draw_preview(item.first, item.second);
        lock.lock();
        if (image.empty()) continue;
        const bool was_empty = !link->drawn.has_value();
        link->drawn.emplace(std::move(image), std::move(item.second));
        if (!was_empty) continue;
        link->hand_back(0, [link] {
            std::optional<CaptureLink::Frame> drawn;
            {
                const std::lock_guard guard(link->mutex);
                drawn.swap(link->drawn);
            }
            if (drawn) link->self->_show_preview(drawn->first, drawn->second);
        });
    }
}

void ScanWindow::_show_frame(const cv::Mat& frame, const scanner::PresenceResult& presence) {
    const cv::Mat image = _draw_preview(frame, presence);
    if (!image.empty()) _show_preview(image, presence);
}

cv::Mat ScanWindow::_draw_preview(const cv::Mat& frame, const scanner::PresenceResult& presence) {
    try {
        const int w = frame.cols;
        const int h = frame.rows;
        const double s = std::min(static_cast<double>(config::CAMERA_PREVIEW_WIDTH) / w,
                                  static_cast<double>(config::CAMERA_PREVIEW_HEIGHT) / h);
        const int nw = std::max(1, static_cast<int>(w * s));
        const int nh = std::max(1, static_cast<int>(h * s));
        // Reduced first, then converted: swapping channels commutes with the area
        // average, so the result is the same for a fraction of the work.
        cv::Mat reduced;
        cv::resize(frame, reduced, cv::Size(nw, nh), 0, 0, cv::INTER_AREA);
        cv::Mat image;
        cv::cvtColor(reduced, image, cv::COLOR_BGR2RGB);
        if (presence.present && config::GRID_SHOW_OVERLAY) _draw_grid(image, presence);
        _draw_guide(image, presence.present);
        return image;
    } catch (...) {
        // Preview drawing is best effort: this frame is dropped.
        return {};
    }
}

void ScanWindow::_show_preview(const cv::Mat& image, const scanner::PresenceResult& presence) {
    try {
        _update_presence_label(presence);
        // The QImage borrows the matrix's pixels and keeps the matrix alive with it.
        auto* keep = new cv::Mat(image);
        _preview_image = QImage(
            keep->data, keep->cols, keep->rows, static_cast<qsizetype>(keep->step),
            QImage::Format_RGB888, [](void* m) { delete static_cast<cv::Mat*>(m); }, keep);
        preview->setPixmap(QPixmap::fromImage(_preview_image));
        ++_frames_shown;
    } catch (...) {
        // Best effort, as the drawing.
    }
}

void ScanWindow::_draw_guide(cv::Mat& image, bool present) {
    const int nw = image.cols;
    const int nh = image.rows;
    const int x1 = static_cast<int>(0.04 * nw);
    const int y1 = static_cast<int>(0.05 * nh);
    const int x2 = static_cast<int>(0.96 * nw);
    const int y2 = static_cast<int>(0.95 * nh);
    const int arm = static_cast<int>(0.1 * std::min(nw, nh));
    const cv::Scalar color = present ? GREEN : GUIDE_IDLE;
    struct Corner {
        int x, y, dx, dy;
    };
    for (const Corner& c : {Corner{x1, y1, 1, 1}, Corner{x2, y1, -1, 1}, Corner{x1, y2, 1, -1},
                            Corner{x2, y2, -1, -1}}) {
        cv::line(image, {c.x, c.y}, {c.x + c.dx * arm, c.y}, color, GUIDE_THICKNESS);
        cv::line(image, {c.x, c.y}, {c.x, c.y + c.dy * arm}, color, GUIDE_THICKNESS);
    }
}

void ScanWindow::_draw_grid(cv::Mat& image, const scanner::PresenceResult& presence) {
    const int nw = image.cols;
    const int nh = image.rows;
    const int cols = std::max(1, presence.cols);
    const int rows = std::max(1, presence.rows);
    auto cell = [&](int col, int row) {
        return std::pair{cv::Point(scanner::cell_edge(nw, cols, col), scanner::cell_edge(nh, rows, row)),
                         cv::Point(scanner::cell_edge(nw, cols, col + 1),
                                   scanner::cell_edge(nh, rows, row + 1))};
    };
    cv::Mat layer = image.clone();
    for (int col = 1; col < cols; ++col) {
        const int x = scanner::cell_edge(nw, cols, col);
        cv::line(layer, {x, 0}, {x, nh}, GRID_LINE, 1);
    }
    for (int row = 1; row < rows; ++row) {
        const int y = scanner::cell_edge(nh, rows, row);
        cv::line(layer, {0, y}, {nw, y}, GRID_LINE, 1);
    }
    for (const auto& [col, row] : presence.active_cells) {
        const auto [a, b] = cell(col, row);
        cv::rectangle(layer, a, b, GREEN, cv::FILLED);
    }
    cv::addWeighted(layer, OVERLAY_WEIGHT, image, 1.0 - OVERLAY_WEIGHT, 0.0, image);
    for (const auto& [col, row] : presence.active_cells) {
        const auto [a, b] = cell(col, row);
        cv::rectangle(image, a, b, GREEN, CELL_OUTLINE_THICKNESS);
    }
}

void ScanWindow::_update_presence_label(const scanner::PresenceResult& presence) {
    if (presence.present == _presence_shown) return;
    _presence_shown = presence.present;
    presence_label->setText(presence.present ? QStringLiteral("Objeto detectado — buscando QR...")
                                             : QStringLiteral("Sin objeto frente a la cámara"));
    set_label_color(presence_label, presence.present ? config::COLOR_PRESENT : config::COLOR_ABSENT);
}

}  // namespace ui
