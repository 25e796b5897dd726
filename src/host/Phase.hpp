/*
 * Models where the host stands as a plain value: a kind plus two payloads, each meaningful for a
 * single kind. The factories fill the payload that belongs to their kind and leave the other at
 * its default, and equality reads the payloads by the same rule.
 */
#pragma once

#include <string>

#include "shared/Ending.hpp"

namespace velmora {

/// Where the host app is. `attempt` belongs to `connecting`, `ending` to `ended`.
struct Phase {
    enum class Kind {
        ready,
        needsPermission,
        permissionDenied,
        starting,
        connecting,
        live,
        reconnecting,
        stopping,
        ended,
    };

    Kind kind = Kind::ready;
    int attempt = 0;
    Ending ending;

    static Phase of(Kind kind) { return Phase{kind, 0, {}}; }
    static Phase connecting(int attempt) { return Phase{Kind::connecting, attempt, {}}; }
    static Phase ended(Ending ending) { return Phase{Kind::ended, 0, std::move(ending)}; }

    // Compares a payload only where its kind uses it. Connecting with attempt 1 differs from
    // connecting with attempt 2, so a retry counts as a change, while two `live` phases are equal
    // whatever their `attempt` holds.
    friend bool operator==(const Phase& a, const Phase& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Kind::connecting) return a.attempt == b.attempt;
        if (a.kind == Kind::ended) return a.ending == b.ending;
        return true;
    }
};

/// The phase's case name ("ready", "connecting", "ended"...) for diagnostics.
inline const char* caseName(Phase::Kind kind) {
    switch (kind) {
        case Phase::Kind::ready: return "ready";
        case Phase::Kind::needsPermission: return "needsPermission";
        case Phase::Kind::permissionDenied: return "permissionDenied";
        case Phase::Kind::starting: return "starting";
        case Phase::Kind::connecting: return "connecting";
        case Phase::Kind::live: return "live";
        case Phase::Kind::reconnecting: return "reconnecting";
        case Phase::Kind::stopping: return "stopping";
        case Phase::Kind::ended: return "ended";
    }
    return "ready";
}

}  // namespace velmora
