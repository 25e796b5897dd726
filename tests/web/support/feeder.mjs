// A test host: opens a room on the relay's host side, learns the relay clock with PING/PONG
// and sends SBP1 frames at real-time pace, each stamped with the relay time at which it must
// be heard. Every chunk begins with a 1 ms marker whose height tells its sequence number, so
// a listening tap can say which chunk it heard, and when.
import { ClockEstimator } from "../../../web/player/clock.js";

if (typeof WebSocket !== "function") {
  throw new Error("the feeder needs WebSocket: run node with --experimental-websocket");
}

export const sampleRate = 48000;
export const channels = 2;
export const chunkFrames = 960;
export const chunkMs = (chunkFrames / sampleRate) * 1000;
export const markerFrames = 48;

/// The marker height of chunk `sequence`: seven steps, so a chunk played twice or in the
/// wrong place shows up as a height that does not belong there.
export function markerHeight(sequence) {
  return 0.15 + 0.1 * (sequence % 7);
}

/// How far a heard marker's height may be from its chunk's. PCM arrives as sent. Opus is lossy:
/// a 1 ms step band-limited to 20 kHz overshoots, and its encoder's DC filter leaves an
/// undershoot after it; measured with libopus at 128 kbit/s the peak is off by up to 0.044.
/// Half a step between heights (0.05) still tells a chunk from its neighbours.
export const markerHeightTolerance = { pcm: 0.04, opus: 0.05 };

/// Marker heights that tell 20 chunks (400 ms) apart, for a path that can move by more than the
/// 70 ms `markerHeight` tells apart: 0.035 apart, which only PCM keeps (Opus is off by up to
/// 0.044).
export function wideMarkerHeight(sequence) {
  return 0.15 + 0.035 * (sequence % 20);
}

export function makeFrame(sequence, framePosition, playAtMs, heightOf = markerHeight) {
  const bytes = new ArrayBuffer(36 + chunkFrames * channels * 2);
  const view = new DataView(bytes);
  [0x53, 0x42, 0x50, 0x31].forEach((b, i) => view.setUint8(i, b));
  view.setUint32(4, 2, true);
  view.setUint32(8, sequence, true);
  view.setUint32(12, sampleRate, true);
  view.setUint8(16, channels);
  view.setBigInt64(20, BigInt(framePosition), true);
  view.setFloat64(28, playAtMs, true);
  const level = Math.round(heightOf(sequence) * 32767);
  for (let i = 0; i < markerFrames; i++) {
    for (let c = 0; c < channels; c++) view.setInt16(36 + (i * channels + c) * 2, level, true);
  }
  return bytes;
}

const now = () => performance.now();

export class Link {
  constructor(url) {
    this.socket = new WebSocket(url);
    this.socket.binaryType = "arraybuffer";
    this.messages = [];
    this.waiters = [];
    this.closed = new Promise((resolve) => this.socket.addEventListener("close", resolve));
    this.socket.addEventListener("message", (event) => {
      if (typeof event.data !== "string") return;
      const message = JSON.parse(event.data);
      message.receivedAt = now();
      this.messages.push(message);
      this.waiters = this.waiters.filter((w) => !w(message));
    });
  }

  opened() {
    return new Promise((resolve, reject) => {
      this.socket.addEventListener("open", resolve, { once: true });
      this.socket.addEventListener("error", () => reject(new Error("could not connect")), { once: true });
    });
  }

  send(type, payload) {
    this.socket.send(JSON.stringify({ v: 1, id: `test-${Math.random()}`, type, sentAt: now(), payload }));
  }

  /// The next message of one of `types` (one already received counts).
  next(types, timeoutMs = 5000) {
    const index = this.messages.findIndex((m) => types.includes(m.type));
    if (index >= 0) return Promise.resolve(this.messages.splice(index, 1)[0]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${types} within ${timeoutMs} ms`)), timeoutMs);
      this.waiters.push((message) => {
        if (!types.includes(message.type)) return false;
        clearTimeout(timer);
        this.messages.splice(this.messages.indexOf(message), 1);
        resolve(message);
        return true;
      });
    });
  }
}

export class Feeder {
  /// `heightOf`: each chunk's marker height (`markerHeight` unless told).
  constructor(wsOrigin, { leadMs = 300, heightOf = markerHeight } = {}) {
    this.url = `${wsOrigin}/`;
    this.leadMs = leadMs;
    this.heightOf = heightOf;
    this.clock = new ClockEstimator();
    /// Every chunk sent: sequence, framePosition, playAtMs, sentAt (feeder clock), copies.
    this.sent = [];
    this.sequence = 0;
    this.framePosition = 0;
    this.timer = null;
    this.stallUntil = 0;
    this.duplicateEvery = 0;
  }

  /// HELLO and CREATE_ROOM; resolves with the room code once the relay clock is known.
  async open() {
    await this.connect();
    this.link.send("CREATE_ROOM", { name: "Test room" });
    this.takeRoomState(await this.link.next(["ROOM_STATE", "ERROR"]));
    return this.code;
  }

  async connect() {
    this.link = new Link(this.url);
    await this.link.opened();
    this.link.send("HELLO", { clientVersion: "test-feeder", platform: "node", displayName: "Feeder" });
    await this.link.next(["WELCOME"]);
    await this.syncClock();
  }

  takeRoomState(message) {
    if (message.type !== "ROOM_STATE") throw new Error(`relay refused: ${JSON.stringify(message.payload)}`);
    this.code = message.payload.room.code;
    this.resumeToken = message.payload.resumeToken;
  }

  async syncClock() {
    this.clock.reset();
    for (let seq = 0; seq < 8; seq++) {
      this.link.send("PING", { t1: now(), seq });
      const pong = await this.link.next(["PONG"]);
      const { t1, t2, t3 } = pong.payload;
      this.clock.addSample(t1, t2, t3, pong.receivedAt);
    }
  }

  /// Relay time now, by the feeder's own estimate.
  relayNow() {
    return this.clock.toRelay(now());
  }

  /// Sends chunks at real-time pace from now on: chunk k is "captured" at start + k·20 ms and
  /// stamped to be heard `leadMs` later on the relay clock.
  /// After a break (`skipMissed`), the chunks of the break count as skipped, as the worker
  /// counts them: sequence and frame position jump.
  startStreaming({ skipMissed = false } = {}) {
    this.stopStreaming();
    if (skipMissed && this.stoppedAt !== undefined) {
      const missed = Math.floor((now() - this.stoppedAt) / chunkMs);
      this.sequence += missed;
      this.framePosition += missed * chunkFrames;
    }
    const startLocal = now();
    const startRelay = this.clock.toRelay(startLocal) + this.leadMs;
    const startPosition = this.framePosition;
    const tick = () => {
      const t = now();
      if (t < this.stallUntil) return;
      while (true) {
        const elapsedFrames = this.framePosition - startPosition;
        const capturedAt = startLocal + (elapsedFrames / sampleRate) * 1000 + chunkMs;
        if (capturedAt > t) break;
        const playAtMs = startRelay + (elapsedFrames / sampleRate) * 1000;
        this.sendChunk(playAtMs);
      }
    };
    this.timer = setInterval(tick, 5);
  }

  sendChunk(playAtMs) {
    const sequence = this.sequence++;
    const frame = makeFrame(sequence, this.framePosition, playAtMs, this.heightOf);
    this.framePosition += chunkFrames;
    let copies = 1;
    if (this.link.socket.readyState === 1) {
      this.link.socket.send(frame);
      if (this.duplicateEvery && sequence % this.duplicateEvery === 0) {
        this.link.socket.send(frame);
        copies = 2;
      }
    } else {
      copies = 0;
    }
    this.sent.push({ sequence, framePosition: this.framePosition - chunkFrames, playAtMs, sentAt: now(), copies });
  }

  /// Holds every chunk back for `ms`, then sends the backlog at once (a host that froze).
  stall(ms) {
    this.stallUntil = now() + ms;
  }

  stopStreaming() {
    if (this.timer !== null) this.stoppedAt = now();
    clearInterval(this.timer);
    this.timer = null;
  }

  /// Ends the room as the app does when the user stops sharing.
  async leave() {
    this.stopStreaming();
    this.link.send("LEAVE", { reason: "host-ended" });
    await this.link.closed;
  }

  /// The host's network goes: the socket closes without LEAVE.
  async drop() {
    this.stopStreaming();
    this.link.socket.close();
    await this.link.closed;
  }

  /// Back on a new link: HELLO, RESUME_SESSION with the latest token, and the stream goes on
  /// where it was (sequence and frame position carry on; chunks "captured" while away are
  /// skipped, as the worker skips them).
  async resume() {
    await this.connect();
    this.link.send("RESUME_SESSION", { resumeToken: this.resumeToken, roomCode: this.code });
    this.takeRoomState(await this.link.next(["ROOM_STATE", "ERROR"]));
  }

  close() {
    this.stopStreaming();
    try {
      this.link?.socket.close();
    } catch {
      // already closed
    }
  }
}
