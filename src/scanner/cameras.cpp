/*
 * Probes the indexes below max_index one at a time, letting go of each source before the next is
 * opened.
 */
#include "scanner/cameras.h"

namespace scanner {

std::vector<CameraEntry> list_cameras(int max_index, const FrameSourceFactory& open) {
    std::vector<CameraEntry> found;
    for (int i = 0; i < max_index; ++i) {
        std::unique_ptr<FrameSource> probe;
        try {
            probe = open(i);
            if (probe && probe->is_opened()) {
                found.emplace_back(i, "Cámara " + std::to_string(i));
            }
        } catch (...) {
            // A device that fails while probed is simply not offered.
        }
        // Reached after a throw from is_opened too, because probe is declared outside the try; a
        // throwing release does not end the scan.
        if (probe) {
            try {
                probe->release();
            } catch (...) {
            }
        }
    }
    if (found.empty()) {
        found.emplace_back(0, "Cámara 0 (predeterminada)");
    }
    return found;
}

}  // namespace scanner
