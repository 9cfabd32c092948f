#pragma once
// Which cameras can be opened, for the camera drop-down. Probing opens each device in
// turn and may take a noticeable time: call it off the UI thread.

#include <string>
#include <utility>
#include <vector>

#include "scanner/frame_source.h"

namespace scanner {

using CameraEntry = std::pair<int, std::string>;

// (i, "Cámara {i}") for each index below max_index that opens, in index order; when none
// opens, the single entry (0, "Cámara 0 (predeterminada)").
std::vector<CameraEntry> list_cameras(int max_index = 6,
                                      const FrameSourceFactory& open = open_video_capture);

}  // namespace scanner
