#pragma once

#include <optional>

#include "scanner/presence.h"

// What the presence grid reports with a card in view: one active cell, and the code's
// region when given.
inline scanner::PresenceResult present(std::optional<scanner::Roi> roi = std::nullopt) {
    scanner::PresenceResult p;
    p.present = true;
    p.active_cells = {{2, 1}};
    p.roi = roi;
    return p;
}
