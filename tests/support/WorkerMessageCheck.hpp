#pragma once

// An independent check of what the worker puts on the wire, written from the protocol's
// definition and sharing no code with the worker's encoder. The test relay runs it on
// every message it receives (`RelayConnectionRecord::protocolViolations`).

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The ways one worker-to-relay message breaks the wire format; empty when it is well
/// formed. Text messages must be a PING or an outgoing envelope (`v`, `id`, `type`,
/// optional `from` and `room`, `sentAt`, `payload`, in that order) whose payload matches
/// its type's record, key order and fixed values included; binary messages must carry a
/// valid "SBP1" header. Formatting that is left open (number notation, PING's key order)
/// is not judged.
std::vector<std::string> workerMessageViolations(bool binary, std::string_view data);

}  // namespace velmora
