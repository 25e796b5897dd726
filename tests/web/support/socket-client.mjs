// Hosts and listeners of the relay in a process of their own, for a test that reaches the relay
// through a TLS proxy: that process alone trusts the proxy's self-signed certificate (its parent
// starts it with NODE_EXTRA_CA_CERTS; Node reads that once, at start-up). Started by
// socketClient() in nginx.mjs with one JSON argument; reports JSON lines on stdout.
//
// {"mode":"stream", hostOrigin, listenOrigin, frames, resumeAfter}: a test host streams `frames`
// chunks (dropping its link and resuming after `resumeAfter` of them, when given) to a room a
// listener joined; reports what the listener received against what the host sent, byte by byte.
//
// {"mode":"listen", code, origins, frames}: one listener per origin joins the room `code`;
// "joined" once all are in, "frames" once each has `frames` audio frames (their sequences, and
// whether a frame that reached several listeners is the same bytes everywhere), then "ended"
// with the room's SESSION_ENDED reason.
import { Feeder, Link, makeFrame } from "./feeder.mjs";

const now = () => performance.now();
const report = (event) => process.stdout.write(`${JSON.stringify(event)}\n`);

async function until(condition, timeoutMs, what) {
  const deadline = now() + timeoutMs;
  while (!condition()) {
    if (now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

class Listener {
  constructor(origin) {
    this.link = new Link(`${origin}/listen`);
    this.frames = [];
    this.link.socket.addEventListener("message", (event) => {
      if (typeof event.data !== "string") this.frames.push({ bytes: new Uint8Array(event.data), at: now() });
    });
  }

  async join(code) {
    await this.link.opened();
    this.link.send("JOIN_ROOM", { code });
    const answer = await this.link.next(["ROOM_STATE", "ERROR"]);
    if (answer.type !== "ROOM_STATE") throw new Error(`join refused: ${JSON.stringify(answer.payload)}`);
  }
}

const sequenceOf = (bytes) => new DataView(bytes.buffer, bytes.byteOffset).getUint32(8, true);

function sameBytes(a, b) {
  return a.length === b.length && a.every((value, i) => value === b[i]);
}

function quantile(sorted, q) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : null;
}

async function stream({ hostOrigin, listenOrigin, frames, resumeAfter }) {
  const feeder = new Feeder(hostOrigin);
  const code = await feeder.open();
  const listener = new Listener(listenOrigin);
  await listener.join(code);
  const hostStatus = [];
  const sentCount = () => feeder.sent.filter((s) => s.copies > 0).length;

  feeder.startStreaming();
  if (resumeAfter) {
    await until(() => sentCount() >= resumeAfter, 30000, `${resumeAfter} chunks sent`);
    await feeder.drop();
    hostStatus.push((await listener.link.next(["PARTICIPANT_UPDATE"], 10000)).payload.participant.connectionStatus);
    await feeder.resume();
    hostStatus.push((await listener.link.next(["PARTICIPANT_UPDATE"], 10000)).payload.participant.connectionStatus);
    feeder.startStreaming({ skipMissed: true });
  }
  await until(() => sentCount() >= frames, 60000, `${frames} chunks sent`);
  feeder.stopStreaming();
  const sent = feeder.sent.filter((s) => s.copies > 0);
  // Everything sent is on its way; give it a bounded while to arrive.
  await until(() => listener.frames.length >= sent.length, 10000, "the listener's frames").catch(() => {});

  let firstMismatch = null;
  const delays = [];
  sent.forEach((chunk, i) => {
    const got = listener.frames[i];
    const expected = new Uint8Array(makeFrame(chunk.sequence, chunk.framePosition, chunk.playAtMs));
    if (firstMismatch === null && !(got && sameBytes(got.bytes, expected))) {
      firstMismatch = { index: i, sequence: chunk.sequence, got: got ? sequenceOf(got.bytes) : null };
    }
    if (got) delays.push(got.at - chunk.sentAt);
  });
  await feeder.leave();
  const ended = await listener.link.next(["SESSION_ENDED"], 10000);
  delays.sort((a, b) => a - b);
  report({
    event: "streamed",
    code,
    sent: sent.length,
    received: listener.frames.length,
    firstMismatch,
    skippedWhileAway: feeder.sent.length - sent.length,
    hostStatus,
    ended: ended.payload.reason,
    delayMs: { median: quantile(delays, 0.5), p95: quantile(delays, 0.95), max: delays.at(-1) ?? null },
  });
}

async function listen({ code, origins, frames }) {
  const listeners = origins.map((origin) => new Listener(origin));
  await Promise.all(listeners.map((l) => l.join(code)));
  report({ event: "joined" });
  await until(() => listeners.every((l) => l.frames.length >= frames), 30000, `${frames} frames at every listener`);
  const bySequence = new Map();
  let sameEverywhere = true;
  for (const listener of listeners) {
    for (const { bytes } of listener.frames) {
      const seen = bySequence.get(sequenceOf(bytes));
      if (seen && !sameBytes(seen, bytes)) sameEverywhere = false;
      bySequence.set(sequenceOf(bytes), bytes);
    }
  }
  const common = [...bySequence.keys()].filter((s) =>
    listeners.every((l) => l.frames.some((f) => sequenceOf(f.bytes) === s)),
  ).length;
  report({
    event: "frames",
    sequences: listeners.map((l) => l.frames.map((f) => sequenceOf(f.bytes))),
    headers: listeners.map((l) => new TextDecoder().decode(l.frames[0].bytes.subarray(0, 4))),
    sameEverywhere,
    common,
  });
  const ended = await Promise.all(listeners.map((l) => l.link.next(["SESSION_ENDED"], 30000)));
  report({ event: "ended", reasons: ended.map((m) => m.payload.reason) });
  for (const l of listeners) l.link.socket.close();
}

const task = JSON.parse(process.argv[2]);
try {
  await (task.mode === "stream" ? stream(task) : listen(task));
  process.exit(0);
} catch (error) {
  report({ event: "error", message: String(error?.stack ?? error) });
  process.exit(1);
}
