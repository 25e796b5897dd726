// One listener's link to the relay: join, clock sync, the room's news, and reconnection.
// No DOM and no audio: the WebSocket class, the clock and the timers are passed in, so Node
// can drive it against a real relay.

import { ClockEstimator } from "./clock.js";

/// Retry delays: 1, 2, 4, 8 s… up to 15 s (or `maxMs`), each ±20 % so a relay's listeners
/// don't all come back in the same instant.
export function retryDelayMs(attempt, random = Math.random, maxMs = 15000) {
  const base = Math.min(maxMs, 1000 * 2 ** Math.max(0, attempt));
  return Math.round(base * (0.8 + 0.4 * random()));
}

/// A relay that cannot reach the room just now (ROOM_UNAVAILABLE) is asked again soon: its
/// cluster is usually back within seconds.
const unavailableRetryMaxMs = 4000;
/// The longest a relay holds back an address's joins; a longer `retryAfterMs` is not believed.
const longestHoldMs = 60 * 60 * 1000;

const firstBurst = { count: 10, spacingMs: 20 };
const laterBurst = { count: 4, spacingMs: 25 };
/// Bursts come every quarter second until the clock locks, every second for a few bursts and
/// while the best round trip stays poor (a page busy starting its audio answers PONGs late,
/// which skews the offset), then every 5 s.
const unlockedBurstEveryMs = 250;
const quickBursts = 4;
const quickBurstEveryMs = 1000;
const burstEveryMs = 5000;
const goodRttMs = 2;
const joinTimeoutMs = 10000;
/// The relay's close code for a listener it dropped for staying behind.
const tooSlowCloseCode = 4013;

/// States: connecting, syncing, listening, hostReconnecting, lost (retrying; `why` "tooSlow"
/// when the relay dropped this link for staying behind, "unreachable" when the link never
/// opened), unavailable and tooManyAttempts (retrying), and the final ones: ended (with a
/// reason), notFound, full, stopped.
export class ListenSession {
  /// `accept`: the audio this page can play, as JOIN_ROOM names it (["opus", "pcm"] where it
  /// decodes Opus).
  constructor({ url, code, WebSocketImpl, now, timers = globalThis, random = Math.random, accept = ["pcm"] }) {
    this.url = url;
    this.code = code;
    this.accept = accept;
    /// What ROOM_STATE said the room's audio comes as: { codec, bitrate }.
    this.audio = null;
    this.WebSocketImpl = WebSocketImpl;
    this.now = now;
    this.timers = timers;
    this.random = random;
    this.clock = new ClockEstimator();
    this.onState = () => {};
    this.onFrame = () => {};
    /// Called when a new link starts: times measured on the old one mean nothing now.
    this.onClockReset = () => {};
    this.state = { name: "idle" };
    this.failedAttempts = 0;
    this.everJoined = false;
    this.socket = null;
    this.pending = {};
  }

  start() {
    this.connect();
  }

  /// Leaves the room for good: LEAVE, then a normal close.
  stop() {
    const socket = this.socket;
    this.setState({ name: "stopped" });
    if (socket && socket.readyState === 1) {
      this.send(socket, { type: "LEAVE", payload: {} });
      socket.close(1000);
    } else if (socket) {
      socket.close();
    }
  }

  get final() {
    return ["ended", "notFound", "full", "stopped"].includes(this.state.name);
  }

  setState(state) {
    if (this.final) return;
    this.state = state;
    if (!["lost", "unavailable", "tooManyAttempts"].includes(state.name)) this.clearTimer("retry");
    if (this.final) this.clearAllTimers();
    this.onState(state);
  }

  connect() {
    if (this.final) return;
    this.clock.reset();
    this.onClockReset();
    this.joined = false;
    this.hostConnected = true;
    this.pingSeq = 0;
    this.roomUnavailable = false;
    this.heldForMs = 0;
    this.setState({ name: "connecting" });
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch {
      this.retry();
      return;
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    let opened = false;
    socket.onopen = () => {
      opened = true;
      this.send(socket, { type: "JOIN_ROOM", payload: { code: this.code, accept: this.accept } });
      // The relay answers PINGs before the room too: syncing starts with the join.
      this.pingBurst(socket, firstBurst);
    };
    socket.onmessage = (event) => {
      if (socket !== this.socket) return;
      if (typeof event.data === "string") this.onText(socket, event.data);
      else if (this.joined) this.onFrame(event.data);
    };
    socket.onclose = (event) => {
      if (socket !== this.socket) return;
      this.socket = null;
      this.clearAllTimers();
      // A browser says nothing of why a link never opened (a refused upgrade, a relay that is
      // down): only that the relay could not be reached.
      if (!this.final) this.retry(event?.code === tooSlowCloseCode ? "tooSlow" : opened ? undefined : "unreachable");
    };
    socket.onerror = () => {};
    this.setTimer("join", joinTimeoutMs, () => socket.close());
  }

  retry(why) {
    if (this.heldForMs > 0) {
      // The relay said how long it holds this network's joins back; asking sooner only earns
      // another refusal. A little over the wait, so pages held together don't return together.
      const delay = Math.round(this.heldForMs * (1 + 0.1 * this.random()));
      this.setState({ name: "tooManyAttempts", retryInMs: delay });
      this.setTimer("retry", delay, () => this.connect());
      return;
    }
    const unavailable = this.roomUnavailable;
    const delay = retryDelayMs(this.failedAttempts++, this.random, unavailable ? unavailableRetryMaxMs : undefined);
    if (unavailable) this.setState({ name: "unavailable", retryInMs: delay });
    else this.setState(why ? { name: "lost", retryInMs: delay, why } : { name: "lost", retryInMs: delay });
    this.setTimer("retry", delay, () => this.connect());
  }

  send(socket, message) {
    socket.send(JSON.stringify({ v: 1, id: `web-${this.now().toFixed(3)}`, sentAt: this.now(), ...message }));
  }

  pingBurst(socket, { count, spacingMs }) {
    for (let i = 0; i < count; i++) {
      this.setTimer(`ping${i}`, i * spacingMs, () => {
        if (socket !== this.socket || socket.readyState !== 1) return;
        const t1 = this.now();
        this.send(socket, { type: "PING", payload: { t1, seq: this.pingSeq++ } });
      });
    }
  }

  onText(socket, text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    const payload = message.payload && typeof message.payload === "object" ? message.payload : {};
    switch (message.type) {
      case "PONG":
        this.onPong(payload);
        break;
      case "ROOM_STATE":
        this.onRoomState(socket, payload);
        break;
      case "PARTICIPANT_UPDATE": {
        const who = payload.participant;
        if (who && who.role === "host") {
          this.hostConnected = who.connectionStatus !== "disconnected";
          this.showLive();
        }
        break;
      }
      case "SESSION_ENDED":
        this.setState({
          name: "ended",
          reason: typeof payload.reason === "string" ? payload.reason : "unknown",
        });
        break;
      case "ERROR":
        this.onError(payload.code, payload);
        break;
      default:
        break;
    }
  }

  onPong({ t1, t2, t3 }) {
    const receivedAt = this.now();
    if (![t1, t2, t3].every((t) => typeof t === "number")) return;
    const wasLocked = this.clock.locked;
    this.clock.addSample(t1, t2, t3, receivedAt);
    if (!wasLocked && this.clock.locked) this.showLive();
  }

  onRoomState(socket, payload) {
    if (this.joined) return;
    this.joined = true;
    this.everJoined = true;
    this.failedAttempts = 0;
    this.clearTimer("join");
    const participants = Array.isArray(payload.participants) ? payload.participants : [];
    const host = participants.find((p) => p && p.role === "host");
    this.hostConnected = !host || host.connectionStatus !== "disconnected";
    const audio = payload.audio;
    this.audio = audio && typeof audio === "object" && typeof audio.codec === "string" ? audio : { codec: "pcm" };
    this.burstsSent = 0;
    this.scheduleBurst(socket);
    this.showLive();
  }

  onError(code, payload = {}) {
    if (code === "ROOM_NOT_FOUND") {
      // Once in the room, its absence after a reconnection means it ended while we were away
      // (the relay restarted, or the room closed in between).
      if (this.everJoined) this.setState({ name: "ended", reason: "room-gone" });
      else this.setState({ name: "notFound" });
    } else if (code === "ROOM_FULL") {
      this.setState({ name: "full" });
    } else if (code === "ROOM_UNAVAILABLE") {
      // Not an answer about the room: the relay closes the link, and the page asks again soon.
      this.roomUnavailable = true;
    } else if (code === "TOO_MANY_ATTEMPTS") {
      // This network named too many codes no room has; the relay closes the link and says
      // when it may ask again.
      const wait = Number(payload.retryAfterMs);
      this.heldForMs = Number.isFinite(wait) ? Math.min(Math.max(wait, 1000), longestHoldMs) : 60000;
    }
  }

  /// The state of a joined link, from what is known of the clock and the host.
  showLive() {
    if (!this.joined || this.final) return;
    if (!this.clock.locked) this.setState({ name: "syncing" });
    else if (!this.hostConnected) this.setState({ name: "hostReconnecting" });
    else this.setState({ name: "listening" });
  }

  setTimer(name, delayMs, action) {
    this.clearTimer(name);
    this.pending[name] = this.timers.setTimeout(() => {
      delete this.pending[name];
      action();
    }, delayMs);
  }

  scheduleBurst(socket) {
    const quick = this.burstsSent < quickBursts || !(this.clock.minRttMs <= goodRttMs);
    const every = !this.clock.locked ? unlockedBurstEveryMs : quick ? quickBurstEveryMs : burstEveryMs;
    this.setTimer("sync", every, () => {
      this.burstsSent++;
      this.pingBurst(socket, laterBurst);
      this.scheduleBurst(socket);
    });
  }

  clearTimer(name) {
    if (name in this.pending) {
      this.timers.clearTimeout(this.pending[name]);
      delete this.pending[name];
    }
  }

  clearAllTimers() {
    for (const name of Object.keys(this.pending)) this.clearTimer(name);
  }
}
