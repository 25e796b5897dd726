#pragma once

#include <optional>
#include <string>

#include "host/Phase.hpp"
#include "shared/Ending.hpp"

namespace velmora {

/// The controller state that the texts depend on besides the phase.
struct CopyContext {
    bool castMuted = false;
    int listenerCount = 0;
    std::optional<std::string> outputNote;
    bool grantedThisSession = false;
};

/// A title line and its detail paragraph.
struct StatusCopy {
    std::string status;
    std::string detail;

    friend bool operator==(const StatusCopy&, const StatusCopy&) = default;
};

/// The title and detail shown for a phase. Pure; any thread.
StatusCopy copy(const Phase& phase, const CopyContext& context = {});
/// The detail text of an ending (also the sharing-stopped notification's body).
std::string endingDetail(const Ending& ending);
/// "No one is listening yet", "1 person listening", "n people listening".
std::string listenersText(int listenerCount);

}  // namespace velmora
