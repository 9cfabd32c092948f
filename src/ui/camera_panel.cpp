/*
 * Shows the camera preview, the presence line and the camera chooser, and passes the operator's
 * choice to the scanner and the stored preference. Frames arrive on the capture thread, wait in a
 * mutex-guarded link, are drawn by a separate thread and are handed to the UI thread as finished
 * images. The link keeps only the newest frame at each stage, so a slow stage skips frames instead
 * of queueing them. A repeating timer compares frame counts to notice a silent camera. The link is
 * shared, so late frames find it closed once the panel is gone.
 */
#include "ui/camera_panel.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <chrono>
#include <thread>

#include "config.h"
#include "support/platform.h"
#include "ui/look.h"
#include "ui/preview_drawing.h"
#include "ui/qt_scheduler.h"

namespace ui {
namespace {

// With no frame for this many looks a second apart, the preview says no camera answers.
constexpr int CAMERA_LOOK_MS = 1000;
constexpr int CAMERA_QUIET_LOOKS = 4;

// How many camera indices discovery tries.
constexpr int CAMERAS_PROBED = 6;

}  // namespace

// `_open_source` is taken from the host before the body moves `_host.camera` into the scanner,
// because later probes still need it. After construction, `_host.on_qr` and `_host.camera` are
// moved-from and must not be used through `_host`.
CameraPanel::CameraPanel(QWidget* parent, CameraViewHost host)
    : QWidget(parent),
      _host(std::move(host)),
      _schedule_after(_host.make_scheduler(this)),
      _capture_link(std::make_shared<CaptureLink>()),
      _open_source(_host.camera.open_source) {
    setObjectName(QStringLiteral("camera_panel"));
    _build_ui();
    // The link must be complete before the scanner receives the sink, since the drawing thread
    // calls `hand_back` without checking that it is set.
    _capture_link->hand_back = _schedule_after;
    _capture_link->self = this;
    const int index = _host.preferred_camera();
    // The capture thread holds the link, not the panel: it may outlive the panel.
    camera = std::make_unique<scanner::CameraScanner>(frame_sink(), std::move(_host.on_qr), index,
                                                      std::move(_host.camera));
    connect(_recargar_button, &QPushButton::clicked, this, [this] { _cargar_camaras(); });
    // activated: the operator's choice only, not the list being filled from code.
    connect(cam_combo, &QComboBox::activated, this,
            [this](int) { _on_camara_selected(cam_combo->currentText()); });
}

CameraPanel::~CameraPanel() {
    // The capture thread may outlive the panel; it finds the link closed and draws
    // nothing more.
    std::thread drawer;
    {
        // The thread handle is moved out under the lock but joined after releasing it. The drawer
        // needs this mutex to see `closed`, so joining while holding it would deadlock. The join
        // may wait for a picture being drawn.
        const std::lock_guard lock(_capture_link->mutex);
        _capture_link->closed = true;
        drawer = std::move(_capture_link->drawer);
    }
    _capture_link->wake.notify_all();
    if (drawer.joinable()) drawer.join();
}

void CameraPanel::_build_ui() {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(10);

    // The preview and its presence line.
    auto* camera_section = new QFrame(this);
    camera_section->setObjectName(QStringLiteral("camera_section"));
    set_background(camera_section, config::COLOR_PREVIEW_BG);
    auto* cam_col = new QVBoxLayout(camera_section);
    cam_col->setContentsMargins(10, 10, 10, 10);
    cam_col->setSpacing(6);
    preview = make_label(QStringLiteral("Iniciando cámara..."), config::COLOR_WHITE);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setFixedSize(config::CAMERA_PREVIEW_WIDTH, config::CAMERA_PREVIEW_HEIGHT);
    preview->setAlignment(Qt::AlignCenter);
    cam_col->addWidget(preview, 0, Qt::AlignHCenter);
    presence_label =
        make_label(QStringLiteral("Sin objeto frente a la cámara"), config::COLOR_ABSENT, 12, true);
    presence_label->setObjectName(QStringLiteral("presence_label"));
    presence_label->setAlignment(Qt::AlignCenter);
    cam_col->addWidget(presence_label, 0, Qt::AlignHCenter);
    col->addWidget(camera_section);

    // The choice of camera.
    auto* select_section = new QFrame(this);
    select_section->setObjectName(QStringLiteral("camera_select"));
    set_background(select_section, config::COLOR_SECTION);
    auto* sel_col = new QVBoxLayout(select_section);
    sel_col->setContentsMargins(16, 10, 16, 10);
    sel_col->setSpacing(6);
    sel_col->addWidget(make_label(QStringLiteral("Cámara activa"), config::COLOR_HEADER, 13, true));
    auto* sel_row = new QHBoxLayout;
    cam_combo = new QComboBox(select_section);
    cam_combo->setObjectName(QStringLiteral("cam_combo"));
    cam_combo->setFocusPolicy(Qt::TabFocus);  // as the buttons: a click keeps the reader's focus
    cam_combo->setEditable(false);
    // A placeholder until the first probe ends. Choosing it does nothing, because `_cameras` is
    // still empty then.
    cam_combo->addItem(QStringLiteral("Detectando..."));
    sel_row->addWidget(cam_combo, 1);
    _recargar_button = make_button(QStringLiteral("RECARGAR"), config::COLOR_ACCENT);
    _recargar_button->setObjectName(QStringLiteral("recargar_button"));
    _recargar_button->setFixedSize(110, 34);
    sel_row->addWidget(_recargar_button);
    sel_col->addLayout(sel_row);
    cam_status = make_label(QStringLiteral("Detectando cámaras..."), config::COLOR_MUTED, 11);
    cam_status->setObjectName(QStringLiteral("cam_status"));
    sel_col->addWidget(cam_status);
    col->addWidget(select_section);
}

bool CameraPanel::decoder_available() const { return camera->available(); }

int CameraPanel::camera_index() const { return camera->camera_index(); }

void CameraPanel::stop() { camera->stop(); }

// The probe captures only a copy of the opener, not the panel, so it reads no panel member from
// the worker. The result goes to _apply_cameras, the one place that fills the list.
void CameraPanel::_cargar_camaras() {
    cam_status->setText(QStringLiteral("Detectando cámaras..."));
    run_worker(
        _schedule_after,
        [open = _open_source] { return scanner::list_cameras(CAMERAS_PROBED, open); },
        // A probe that fails outright reads as no camera found.
        [](std::string_view) {
            return std::vector<scanner::CameraEntry>{{0, "Cámara 0 (predeterminada)"}};
        },
        [this](const std::vector<scanner::CameraEntry>& cams) { _apply_cameras(cams); });
}

void CameraPanel::_apply_cameras(const std::vector<scanner::CameraEntry>& cams) {
    // An empty result leaves the previous list and camera as they were.
    if (cams.empty()) return;
    _cameras.clear();
    QStringList values;
    for (const auto& [idx, label] : cams) {
        // `_cameras` and the combo entries are filled in the same order, so a combo position is
        // also an index into `_cameras`. Camera 2 labelled USB shows as "USB (#2)".
        _cameras.emplace_back(idx, QString::fromStdString(label));
        values << QStringLiteral("%1 (#%2)").arg(QString::fromStdString(label)).arg(idx);
    }
    const int preferred = _host.preferred_camera();
    // If the preferred camera is not listed, the first entry is used. With cameras 0 and 2,
    // preference 2 selects position 1, while preference 5 selects position 0 and camera 0 is then
    // stored as the new preference.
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
        _host.set_preferred_camera(idx);
    } catch (...) {
        // An unwritable preferences file costs only the memory of the choice.
    }
    cam_status->setText(QStringLiteral("%1 cámara(s) · activa: %2")
                            .arg(static_cast<qsizetype>(_cameras.size()))
                            .arg(values[sel]));
}

void CameraPanel::_on_camara_selected(const QString& choice) {
    if (_cameras.empty()) return;
    // Matching by text works for cameras with equal labels too, since the entry text includes the
    // camera's index.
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
    // The camera has already been switched, so a failure to store the preference does not undo the
    // choice.
    try {
        _host.set_preferred_camera(idx);
    } catch (...) {
    }
    cam_status->setText(QStringLiteral("Usando: %1").arg(label));
    if (_host.on_camera_chosen) _host.on_camera_chosen(label);
}

void CameraPanel::_start_camera() {
    if (!camera->available()) {
        _preview_image = QImage();
        preview->setPixmap(QPixmap());
        preview->setText(QStringLiteral("zxing-cpp no instalado.\nUsa el lector físico o cédula."));
        return;
    }
    camera->start();
    // _watch_camera schedules itself again each time, so the flag keeps repeated starts from
    // adding a second chain of looks, which would shorten the wait before the warning.
    if (!_camera_watched) {
        _camera_watched = true;
        _schedule_after(CAMERA_LOOK_MS, [this] { _watch_camera(); });
    }
}

// Any picture shown since the last look resets the count. The test is for equality, so the text is
// set once per silence, on the fourth quiet look, and not rewritten each second after that.
void CameraPanel::_watch_camera() {
    if (_frames_shown != _frames_at_look) {
        _frames_at_look = _frames_shown;
        _quiet_looks = 0;
    } else if (++_quiet_looks == CAMERA_QUIET_LOOKS) {
        // A new frame's picture replaces this text.
        _preview_image = QImage();
        preview->setText(QStringLiteral(
            "Ninguna cámara responde.\nEl lector físico y la cédula siguen funcionando."));
    }
    _schedule_after(CAMERA_LOOK_MS, [this] { _watch_camera(); });
}

// The sink captures the shared link and not `this`, so the capture thread can still call it after
// the panel is destroyed.
std::function<void(cv::Mat, scanner::PresenceResult)> CameraPanel::frame_sink() {
    return [link = _capture_link](cv::Mat frame, scanner::PresenceResult presence) {
        _on_camera_frame(link, std::move(frame), std::move(presence));
    };
}

// Gives the finished picture that the UI thread has not taken yet, or nothing while a newer frame
// still waits to be drawn. The clone gives the caller pixels of its own, independent of the link.
std::optional<cv::Mat> CameraPanel::preview_waiting() const {
    const std::lock_guard lock(_capture_link->mutex);
    if (_capture_link->waiting || !_capture_link->drawn) return std::nullopt;
    return _capture_link->drawn->first.clone();
}

void CameraPanel::_on_camera_frame(const std::shared_ptr<CaptureLink>& link, cv::Mat frame,
                                   scanner::PresenceResult presence) {
    const std::lock_guard lock(link->mutex);
    if (link->closed) return;
    // Replaces a frame that the drawer has not taken yet. If three frames arrive during one
    // drawing, only the third is drawn next.
    link->waiting.emplace(std::move(frame), std::move(presence));
    if (link->drawer.joinable()) {
        link->wake.notify_one();
        return;
    }
    try {
        // The drawer starts with the first frame. It blocks on the mutex held here until this call
        // returns, and then finds the frame already waiting.
        link->drawer = std::thread(&CameraPanel::_draw_previews, link);
    } catch (...) {
        // No thread to draw with: this frame is dropped, the next one tries again.
        link->waiting.reset();
    }
}

// The reduction to the preview's size costs several milliseconds a frame: done here,
// off the UI thread, it leaves the UI thread only the hand-over of a finished image.
void CameraPanel::_draw_previews(const std::shared_ptr<CaptureLink>& link) {
    platform::name_this_thread(PREVIEW_THREAD_NAME);
    std::unique_lock lock(link->mutex);
    for (;;) {
        // The predicate also covers a frame or a close that came while the lock was released for
        // drawing, so no wake-up is lost.
        link->wake.wait(lock, [&] { return link->closed || link->waiting.has_value(); });
        if (link->closed) return;
        CaptureLink::Frame item = std::move(*link->waiting);
        link->waiting.reset();
        // Drawing runs unlocked so that the capture thread can leave newer frames without waiting
        // for it.
        lock.unlock();
        cv::Mat image = draw_preview(item.first, item.second);
        lock.lock();
        if (image.empty()) continue;
        const bool was_empty = !link->drawn.has_value();
        link->drawn.emplace(std::move(image), std::move(item.second));
        // A picture still in `drawn` means a hand-over is already scheduled, and it will take
        // whatever is there when it runs. If A and B both finish before the UI thread is free, A
        // schedules the task, B replaces A, and the task shows B.
        if (!was_empty) continue;
        link->hand_back(0, [link] {
            std::optional<CaptureLink::Frame> drawn;
            {
                const std::lock_guard guard(link->mutex);
                // Taking the picture empties `drawn`, so the next finished one schedules a new
                // hand-over. Showing it happens after the lock is released, so the other threads
                // do not wait for the widgets.
                drawn.swap(link->drawn);
            }
            if (drawn) link->self->_show_preview(drawn->first, drawn->second);
        });
    }
}

// Draws and shows on the calling thread, without the link or the drawer. It touches widgets, so it
// belongs on the UI thread.
void CameraPanel::_show_frame(const cv::Mat& frame, const scanner::PresenceResult& presence) {
    const cv::Mat image = draw_preview(frame, presence);
    if (!image.empty()) _show_preview(image, presence);
}

void CameraPanel::_show_preview(const cv::Mat& image, const scanner::PresenceResult& presence) {
    try {
        _update_presence_label(presence);
        // The QImage borrows the matrix's pixels and keeps the matrix alive with it.
        auto* keep = new cv::Mat(image);
        // The row length is passed explicitly because a matrix row may be padded beyond three
        // bytes per pixel. `keep` is a second header on the same pixels, deleted by the callback
        // when the last QImage sharing them goes.
        _preview_image = QImage(
            keep->data, keep->cols, keep->rows, static_cast<qsizetype>(keep->step),
            QImage::Format_RGB888, [](void* m) { delete static_cast<cv::Mat*>(m); }, keep);
        preview->setPixmap(QPixmap::fromImage(_preview_image));
        // Counted only once the picture is on the label, so a frame that failed on the way does
        // not look like a working camera to _watch_camera.
        ++_frames_shown;
    } catch (...) {
        // Best effort, as the drawing.
    }
}

void CameraPanel::_update_presence_label(const scanner::PresenceResult& presence) {
    // The label is touched only when presence changes, not for each picture.
    if (presence.present == _presence_shown) return;
    _presence_shown = presence.present;
    presence_label->setText(presence.present ? QStringLiteral("Objeto detectado — buscando QR...")
                                             : QStringLiteral("Sin objeto frente a la cámara"));
    set_label_color(presence_label,
                    presence.present ? config::COLOR_PRESENT : config::COLOR_ABSENT);
}

}  // namespace ui
