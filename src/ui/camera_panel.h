#pragma once
// The scan window's camera panel: the scanner, the live preview with its guide, grid and
// presence line, and the choice of camera (discovery, the list, the preferred camera).
//
// Threads: the function frame_sink() gives runs on the capture thread and the camera
// discovery on a worker; neither touches a widget, and both reach the panel only
// through its scheduler, which drops what arrives after the panel is gone. The
// reduction of frames to the preview's size runs on a drawing thread of its own, which
// lives from the first frame until the panel is destroyed.
// Everything else runs on the UI thread.

#include <QImage>
#include <QString>
#include <QWidget>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "scanner/camera_scanner.h"
#include "scanner/cameras.h"
#include "scanner/presence.h"
#include "support/scheduler.h"
#include "ui/camera_view.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace ui {

// The drawing thread's name, as top -H and /proc show it.
inline constexpr const char* PREVIEW_THREAD_NAME = "preview";

class CameraPanel : public QWidget, public CameraView {
    Q_OBJECT

public:
    // The camera opens only when _start_camera is called.
    CameraPanel(QWidget* parent, CameraViewHost host);
    ~CameraPanel() override;

    QWidget* widget() override { return this; }
    void _cargar_camaras() override;
    void _on_camara_selected(const QString& choice);
    void _start_camera() override;
    void stop() override;

    // Draws a frame into the preview on the UI thread.
    void _show_frame(const cv::Mat& frame, const scanner::PresenceResult& presence);
    // Shows a preview image already drawn (see draw_preview) and the presence line.
    void _show_preview(const cv::Mat& image, const scanner::PresenceResult& presence);
    // What the capture thread calls with each frame: the frame waits in one slot for the
    // drawing thread, which hands the drawn preview back to the panel. It holds no
    // reference to the panel itself, so it may outlive the panel.
    std::function<void(cv::Mat, scanner::PresenceResult)> frame_sink();
    // Any thread: the drawn preview that waits for the UI thread, once no camera frame
    // waits to be drawn; none otherwise.
    std::optional<cv::Mat> preview_waiting() const;

    // False when the station was built without a QR decoder.
    bool decoder_available() const;
    int camera_index() const;
    // Frames drawn into the preview since the panel opened.
    std::uint64_t frames_shown() const { return _frames_shown; }
    // The picture the preview shows; null while it shows a text instead.
    const QImage& preview_image() const { return _preview_image; }

private:
    // Between the capture thread, the drawing thread and the UI thread. At most one
    // camera frame waits to be drawn and one drawn preview waits to be shown: a newer one
    // replaces it, and a hand-off is queued only when the slot was empty, so a slow UI
    // thread costs dropped preview frames, never memory.
    struct CaptureLink {
        using Frame = std::pair<cv::Mat, scanner::PresenceResult>;
        support::ScheduleAfter hand_back;
        CameraPanel* self = nullptr;
        std::mutex mutex;
        std::condition_variable wake;
        std::optional<Frame> waiting;
        std::optional<Frame> drawn;
        // The drawing thread, started with the first frame; it lives until the panel
        // closes the link and joins it. A thread per burst of frames would leave the
        // allocator an arena per thread it ever saw.
        std::thread drawer;
        bool closed = false;
    };

    void _build_ui();
    void _apply_cameras(const std::vector<scanner::CameraEntry>& cams);
    void _watch_camera();
    void _update_presence_label(const scanner::PresenceResult& presence);
    static void _on_camera_frame(const std::shared_ptr<CaptureLink>& link, cv::Mat frame,
                                 scanner::PresenceResult presence);
    static void _draw_previews(const std::shared_ptr<CaptureLink>& link);

    CameraViewHost _host;
    support::ScheduleAfter _schedule_after;
    std::shared_ptr<CaptureLink> _capture_link;
    scanner::FrameSourceFactory _open_source;
    std::unique_ptr<scanner::CameraScanner> camera;
    // Index and label of each camera in the list, in its order.
    std::vector<std::pair<int, QString>> _cameras;

    QLabel* preview = nullptr;
    QLabel* presence_label = nullptr;
    QComboBox* cam_combo = nullptr;
    QPushButton* _recargar_button = nullptr;
    QLabel* cam_status = nullptr;

    QImage _preview_image;
    bool _presence_shown = false;
    std::uint64_t _frames_shown = 0;
    // The preview's watch for a camera that sends nothing: the frame count at its last
    // look and how many looks in a row found it unchanged.
    std::uint64_t _frames_at_look = 0;
    int _quiet_looks = 0;
    bool _camera_watched = false;
};

}  // namespace ui
