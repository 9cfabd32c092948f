// The camera panel from the camera module beside the executable (see camera_view.h).

#include <QLabel>
#include <QVBoxLayout>

#include "config.h"
#include "support/platform.h"
#include "ui/camera_view.h"
#include "ui/look.h"

namespace ui {
namespace {

// In place of the panel when the module cannot be used: the station still reads the
// keyboard-wedge reader and the typed cédula.
class CameraUnavailable final : public QWidget, public CameraView {
public:
    explicit CameraUnavailable(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("camera_unavailable"));
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(0, 0, 0, 0);
        QLabel* text = make_label(
            QStringLiteral(
                "Cámara no disponible.\nEl lector físico y la cédula siguen funcionando."),
            config::COLOR_WHITE);
        text->setObjectName(QStringLiteral("preview"));
        text->setAlignment(Qt::AlignCenter);
        text->setFixedSize(config::CAMERA_PREVIEW_WIDTH, config::CAMERA_PREVIEW_HEIGHT);
        set_background(text, config::COLOR_PREVIEW_BG);
        col->addWidget(text, 0, Qt::AlignHCenter);
    }

    QWidget* widget() override { return this; }
    void _cargar_camaras() override {}
    void _start_camera() override {}
    void stop() override {}
};

}  // namespace

CameraView* make_camera_view_from(const std::filesystem::path& module, QWidget* parent,
                                  CameraViewHost host) {
    auto* abi = reinterpret_cast<CameraModuleAbiFunction*>(
        platform::module_function(module, CAMERA_MODULE_ABI_FUNCTION));
    auto* view = reinterpret_cast<CameraModuleViewFunction*>(
        platform::module_function(module, CAMERA_MODULE_VIEW_FUNCTION));
    if (abi != nullptr && view != nullptr && abi() == CAMERA_MODULE_ABI) {
        try {
            if (CameraView* made = view(parent, &host)) return made;
        } catch (...) {
            // A panel that cannot be built is no reason to lose the window.
        }
    }
    return new CameraUnavailable(parent);
}

CameraView* make_camera_view(QWidget* parent, CameraViewHost host) {
    return make_camera_view_from(platform::executable_path().parent_path() / STATION_CAMERA_MODULE,
                                 parent, std::move(host));
}

}  // namespace ui
