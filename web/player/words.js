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
  tooManyAttempts: {
    title: "Too many tries",
    detail: "Your network tried too many room codes that don’t exist, so the relay holds it back for a while.",
  },
  noCode: {
    title: "No room code",
    detail: "This link doesn’t carry a room code. Ask the host to send the invite link again.",
  },
  stopped: { title: "Stopped", detail: "You left the room. Press Listen to join it again." },
  unsupported: { title: "Can’t play here", detail: "" },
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

const lostReasons = {
  tooSlow: "Your connection is too slow for this room.",
  unreachable: "Can’t reach the relay.",
};

/// The detail line while a reconnection waits; `why` is the reason the link was lost, when the
/// relay gave one.
export function retryWords(delayMs, why) {
  const seconds = Math.max(1, Math.round(delayMs / 1000));
  const retrying =
    seconds < 90 ? `Trying again in ${seconds} s…` : `Trying again in ${Math.ceil(seconds / 60)} min…`;
  return Object.hasOwn(lostReasons, why ?? "") ? `${lostReasons[why]} ${retrying}` : retrying;
}

/// Past this share of the recent window dropped as late, the link is too slow, not catching up.
const tooSlowShare = 0.25;

/// The sync line: how far from the room's time the sound may be, rounded up to whole ms, and
/// whether the output's timing is still `settling`; or, when sound was dropped for arriving too
/// late in the last `windowMs`, that instead.
export function syncWords(errorMs, droppedMs = 0, windowMs = 5000, settling = false) {
  if (droppedMs >= tooSlowShare * windowMs) {
    return "Your connection is too slow for this room: much of the sound arrives too late to play.";
  }
  if (droppedMs > 0) return `Catching up… ${Math.round(droppedMs)} ms of sound arrived too late to play.`;
  if (!Number.isFinite(errorMs)) return "Syncing…";
  const doubt = `±${Math.max(1, Math.ceil(errorMs))} ms`;
  return settling ? `Settling on your audio output’s timing… ${doubt}` : `In sync ${doubt}`;
}

/// The detail line while listening: what the sound arrives as.
export function audioWords(audio) {
  if (audio?.codec === "opus" && Number.isFinite(audio.bitrate)) return `Opus ${Math.round(audio.bitrate / 1000)} kbit/s`;
  return "Uncompressed";
}

/// What the page says when the browser holds the sound back (a suspended or interrupted
/// audio context), with a button to start it again.
export const pausedAudioWords = {
  suspended: "Your browser paused the sound.",
  interrupted: "Another app or a call took over the sound.",
  refused: "Your browser didn’t let the sound start.",
};

/// The sentence for a browser without something the page needs.
export function unsupportedWords(missing) {
  return `This browser can’t play the room: it lacks ${missing}. Open the link in a current Chrome, Firefox, Edge or Safari.`;
}

/// The output delay setting as the page shows it: "+25 ms", "−40 ms", "0 ms".
export function outputDelayWords(ms) {
  if (ms > 0) return `+${ms} ms`;
  if (ms < 0) return `−${-ms} ms`;
  return "0 ms";
}

/// The output delay a listener may set (ms): a Bluetooth headset adds up to about 300.
export const outputDelayRange = { min: -300, max: 300, step: 5 };

/// A remembered output delay, or 0 when there is none or it is not one the control can show.
export function parseOutputDelay(text) {
  if (typeof text !== "string" || !/^-?\d+$/.test(text.trim())) return 0;
  const ms = Number(text);
  const { min, max, step } = outputDelayRange;
  return ms >= min && ms <= max && ms % step === 0 ? ms : 0;
}
