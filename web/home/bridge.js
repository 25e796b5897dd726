// The Velmora app's control bridge, seen from this page: where it is, what its answers mean,
// and what the page may offer in each state. Nothing here touches the page.

import { displayRoomCode, joinPath } from "../roomCode.js";

/** The bridge listens on IPv4 loopback only; "localhost" could resolve to ::1 first. */
export const BRIDGE_ORIGIN = "http://127.0.0.1:43117";

const STATES = new Set(["idle", "starting", "sharing", "stopping", "ended", "error"]);
const ROOM_CODE = /^[A-Z0-9]{6}$/;

/**
 * The bridge's status document checked field by field: `{ state, roomCode, message, muted }`
 * with `roomCode` null when absent, or null when the document is not one.
 */
export function parseBridgeStatus(value) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const { state, message, muted, roomCode } = value;
  if (!STATES.has(state) || typeof message !== "string" || typeof muted !== "boolean") return null;
  if (roomCode !== undefined && !(typeof roomCode === "string" && ROOM_CODE.test(roomCode))) {
    return null;
  }
  return { state, message, muted, roomCode: roomCode ?? null };
}

/**
 * One request to the bridge. Resolves, never rejects, to one of:
 * - `{ kind: "status", status }` — the bridge answered with its status;
 * - `{ kind: "invalid" }` — something answered, but not with a status;
 * - `{ kind: "refused" }` — the app runs but does not answer this page (another web origin);
 * - `{ kind: "unreachable" }` — nothing listens, or no answer in time.
 * Only GET /status and the three POSTs exist; the POSTs carry no body and no extra header, so
 * the browser sends them as they are, without a preflight.
 */
export async function callBridge(path, { method = "GET", fetch = globalThis.fetch, timeoutMs = 4000 } = {}) {
  const url = BRIDGE_ORIGIN + path;
  let response;
  try {
    response = await fetch(url, {
      method,
      cache: "no-store",
      credentials: "omit",
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch {
    return (await answersOpaquely(url, fetch, timeoutMs)) ? { kind: "refused" } : { kind: "unreachable" };
  }
  if (response.status !== 200 && response.status !== 202) return { kind: "invalid" };
  let status = null;
  try {
    status = parseBridgeStatus(await response.json());
  } catch {
    status = null;
  }
  return status ? { kind: "status", status } : { kind: "invalid" };
}

// A bridge that refuses this page's origin answers without the cross-origin headers, which
// the browser reports exactly like a closed port. A no-cors read of the status tells the two
// apart: it succeeds, unreadable, whenever something answered at all.
async function answersOpaquely(url, fetch, timeoutMs) {
  if (!url.endsWith("/status")) return false;
  try {
    const signal = AbortSignal.timeout(timeoutMs);
    await fetch(url, { mode: "no-cors", cache: "no-store", credentials: "omit", signal });
    return true;
  } catch {
    return false;
  }
}

// The app's own button titles: a run still starting is cancelled, one stopping waits.
const STOP_LABELS = { starting: "Cancel", stopping: "Stopping…" };

const BADGES = {
  idle: { text: "Ready", tone: "calm" },
  starting: { text: "Starting…", tone: "busy" },
  sharing: { text: "Sharing", tone: "live" },
  stopping: { text: "Stopping…", tone: "busy" },
  ended: { text: "Sharing ended", tone: "warn" },
  error: { text: "Needs attention", tone: "warn" },
};

/**
 * What the page shows for a status: the badge, the app's own sentence, the room and the
 * three buttons. The buttons are exactly the bridge's actions, shown where the app acts on
 * them (Stop stays, disabled, while the app stops); while a request is under way (`busy`)
 * none is enabled.
 */
export function hostView(status, { busy = false, origin = "" } = {}) {
  const { state, muted, roomCode } = status;
  const badge = state === "sharing" && muted ? { text: "Muted for listeners", tone: "warn" } : BADGES[state];
  const inRoom = state === "sharing" && roomCode !== null;
  const canStart = state === "idle" || state === "ended" || state === "error";
  const canStop = state === "starting" || state === "sharing";
  return {
    badge,
    message: status.message,
    room: inRoom ? { code: displayRoomCode(roomCode), invite: origin + joinPath(roomCode) } : null,
    start: { visible: canStart, enabled: !busy && canStart },
    stop: {
      visible: canStop || state === "stopping",
      enabled: !busy && canStop,
      label: STOP_LABELS[state] ?? "Stop Sharing",
    },
    mute: {
      visible: state === "sharing",
      enabled: !busy && state === "sharing",
      label: muted ? "Unmute for Listeners" : "Mute for Listeners",
    },
  };
}

/**
 * Milliseconds until the next status read: often while the app answers, backing off to at most
 * 8 seconds while it is absent (`failures` consecutive failed reads).
 */
export function nextPollDelay(kind, failures) {
  if (kind === "status") return 1500;
  return Math.min(8000, 2000 * 2 ** Math.max(0, Math.min(failures, 4) - 1));
}
