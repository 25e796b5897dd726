// What the join page says, in words. Pure, so the wording is checked in one place.

/// Each state's headline and its line of detail ("" when the headline says it all).
export const stateWords = {
  ready: { title: "Ready to listen", detail: "Press Listen to hear this room." },
  connecting: { title: "Connecting…", detail: "Reaching the room." },
  syncing: { title: "Syncing…", detail: "Matching your clock to the room’s." },
  listening: { title: "Listening", detail: "" },
  hostReconnecting: {
    title: "Host reconnecting…",
    detail: "The host’s connection dropped. Sound comes back when the host does.",
  },
  ended: { title: "Room ended", detail: "" },
  notFound: {
    title: "Room not found",
    detail: "Check the code with the host: the room may have ended, or the link may be mistyped.",
  },
  full: { title: "Room full", detail: "This room has all the listeners it can take. Try again later." },
  lost: { title: "Connection lost", detail: "" },
  unavailable: { title: "Can’t reach the room", detail: "The relay can’t reach this room just now." },
  noCode: {
    title: "No room code",
    detail: "This link doesn’t carry a room code. Ask the host to send the invite link again.",
  },
  stopped: { title: "Stopped", detail: "You left the room. Press Listen to join it again." },
};

const endedReasons = {
  "host-ended": "The host stopped sharing.",
  "host-lost": "The host’s connection dropped and didn’t come back.",
  "room-idle": "The room closed after a long time without sound or listeners.",
  "room-max-lifetime": "The room reached its time limit and closed.",
  // Ours, not the relay's: the room was there, and after a reconnection it is not.
  "room-gone": "The relay no longer has this room.",
};

/// Why the room ended, for a SESSION_ENDED reason (or "room-gone").
export function endedReasonWords(reason) {
  return endedReasons[reason] ?? "The relay closed the room.";
}

/// The detail line while a reconnection waits.
export function retryWords(delayMs) {
  const seconds = Math.max(1, Math.round(delayMs / 1000));
  return `Trying again in ${seconds} s…`;
}

/// The sync line: how far from the room's time the sound may be, rounded up to whole ms.
export function syncWords(errorMs) {
  if (!Number.isFinite(errorMs)) return "Syncing…";
  return `In sync ±${Math.max(1, Math.ceil(errorMs))} ms`;
}
