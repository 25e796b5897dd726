// Plays the room's chunks on an AudioContext, each when the relay clock reads its play-at
// time. Runs on the page's main thread: one AudioBufferSourceNode per chunk, started ahead of
// time, so nothing here is on the audio thread's path (and no AudioWorklet, which plain-http
// pages on a LAN cannot have).

import { OutputClock } from "./audioClock.js";
import { isOpusFrame, OpusChunks, parseOpusFrame } from "./opus.js";
import { deinterleave, parseFrame } from "./sbp1.js";
import { Scheduler } from "./scheduler.js";

/// Frames kept while the clock is still syncing: about a second's worth; they are scheduled
/// (or dropped as late) as soon as it locks.
const maxWaiting = 50;
/// A schedule this far (s) from where the relay → context mapping now puts the chunks is
/// planned again, every chunk not yet started with it; less is left to the scheduler's rate
/// correction, which works off 0.1 ms per chunk. Well inside the ±5 ms a page claims: the
/// mapping itself may be a millisecond or two from the output's truth.
export const replanSeconds = 0.0025;
/// How far (s) from its new time a chunk already due may start at its old one, when planned
/// again: within what a page claims as in sync.
const keepOldTimeSeconds = 0.005;
/// How far back dropped chunks count towards what the page says (ms).
export const dropWindowMs = 5000;
/// Chunks dropped this soon after the first one was planned are part of joining (the output
/// is still starting), not a sign of a slow link (ms).
const joiningMs = 1000;

export class Player {
  /// `clock`: the session's ClockEstimator; `output`: the node every chunk is connected to;
  /// `opus`: whether this page asked the relay for Opus (and can decode it).
  constructor(context, output, clock, now, { opus = false } = {}) {
    this.context = context;
    this.output = output;
    this.clock = clock;
    this.outputClock = new OutputClock(context, now);
    this.scheduler = new Scheduler();
    this.waiting = [];
    /// Chunks started on the context and not ended: { source, frame, when }.
    this.queued = [];
    /// How much later than the browser says the sound reaches the listener (ms): what a
    /// Bluetooth headset or a sound system adds past the browser's sight, set by the listener.
    this.outputDelayMs = 0;
    this.badFrames = 0;
    this.now = now;
    /// Chunks dropped because they arrived too late to play: { atMs, ms } per chunk.
    this.drops = [];
    /// When this player planned its first chunk (page ms), or null.
    this.firstPlannedAtMs = null;
    /// What the room's sound arrives as: { codec: "opus", bitrate } or { codec: "pcm" }; null
    /// before the first chunk.
    this.audio = null;
    // Decoded Opus joins the PCM path here: same waiting, same schedule, same drop count.
    this.opus = opus
      ? new OpusChunks(
          (chunk) => this.accept(chunk),
          () => this.badFrames++,
        )
      : null;
  }

  /// One binary message from the relay.
  push(bytes) {
    if (isOpusFrame(bytes)) {
      const frame = parseOpusFrame(bytes);
      if (frame.error || !this.opus) {
        this.badFrames++;
        return;
      }
      this.audio = { codec: "opus", bitrate: frame.bitrate };
      this.opus.push(frame);
      return;
    }
    const frame = parseFrame(bytes);
    if (frame.error) {
      this.badFrames++;
      return;
    }
    this.audio = { codec: "pcm" };
    this.accept(frame);
  }

  /// One chunk ready to play (PCM as it came, or decoded Opus).
  accept(frame) {
    if (!this.clock.locked) {
      this.waiting.push(frame);
      if (this.waiting.length > maxWaiting) this.waiting.shift();
      return;
    }
    // Chunks that came while the clock was syncing and whose time passed meanwhile are dropped
    // as late too, but that is joining, not a slow link: they are not counted.
    for (const early of this.waiting.splice(0)) this.schedule(early, { countLate: false });
    this.schedule(frame);
  }

  /// Context time at which relay time `relayMs` is heard.
  contextTimeOf(relayMs) {
    return this.outputClock.toContext(this.clock.toLocal(relayMs) - this.outputDelayMs);
  }

  /// The listener's own output delay (ms): what is queued is planned again at once, and the
  /// schedule starts afresh, so the next chunk does not continue one planned for the old delay.
  setOutputDelay(ms) {
    if (ms === this.outputDelayMs) return;
    this.outputDelayMs = ms;
    this.replan();
  }

  /// What the audio thread renders next may already be on its way: a start must leave it
  /// room, or Web Audio would start the chunk at once, which is late.
  earliestStart() {
    return this.context.currentTime + Math.max(0.02, 2 * (this.context.baseLatency || 0));
  }

  schedule(frame, { countLate = true } = {}) {
    this.outputClock.read();
    // Judged against the schedule itself, not the last chunk's mapping: an output that slips
    // in steps each below the bound (Firefox's, through a sound server) still adds up to one.
    const drift = this.scheduler.driftOf(frame, this.contextTimeOf(frame.playAtMs));
    if (drift !== null && Math.abs(drift) > replanSeconds) {
      // The output slipped (an underrun) or the clock estimate moved: what is queued would
      // be heard off time, so it is planned again from the new mapping.
      this.replan();
    }
    this.plan(frame, this.earliestStart(), countLate);
  }

  replan() {
    const earliest = this.earliestStart();
    // A chunk about to start whose new time has just passed keeps its old one: a few ms off
    // for 20 ms is better than 20 ms of silence. Further off it is planned again (and dropped).
    const waiting = [];
    const kept = [];
    for (const q of this.queued) {
      const newTime = this.contextTimeOf(q.frame.playAtMs);
      const movable = q.when >= earliest && (newTime >= earliest || Math.abs(newTime - q.when) > keepOldTimeSeconds);
      (movable ? waiting : kept).push(q);
    }
    this.queued = kept;
    for (const q of waiting) this.silence(q.source);
    this.scheduler.reset();
    // The same bound as the one that chose them: a chunk taken off the queue is put back.
    for (const q of waiting) this.plan(q.frame, earliest);
  }

  plan(frame, earliest, countLate = true) {
    this.firstPlannedAtMs ??= this.now();
    const ctx = this.context;
    const target = this.contextTimeOf(frame.playAtMs);
    const decision = this.scheduler.plan(frame, target, earliest);
    const report = { sequence: frame.sequence, target, earliest, ...decision };
    if (!decision.play) {
      const joining = this.firstPlannedAtMs === null || this.now() - this.firstPlannedAtMs < joiningMs;
      if (decision.reason === "late" && countLate && !joining) {
        this.drops.push({ atMs: this.now(), ms: (frame.frameCount / frame.sampleRate) * 1000 });
      }
      globalThis.velmoraTestHooks?.scheduled?.(report);
      return;
    }
    const buffer = ctx.createBuffer(frame.channels, frame.frameCount, frame.sampleRate);
    (frame.samples ?? deinterleave(frame)).forEach((samples, channel) => buffer.copyToChannel(samples, channel));
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.playbackRate.value = decision.playbackRate;
    source.connect(this.output);
    const entry = { source, frame, when: decision.when };
    source.onended = () => {
      source.disconnect();
      const at = this.queued.indexOf(entry);
      if (at >= 0) this.queued.splice(at, 1);
    };
    this.queued.push(entry);
    source.start(decision.when);
    globalThis.velmoraTestHooks?.scheduled?.(report);
  }

  silence(source) {
    source.onended = null;
    try {
      source.stop();
    } catch {
      // already stopped
    }
    source.disconnect();
  }

  /// A new link (or a new relay): earlier frames and their schedule are of no use any more.
  reset() {
    // The drops stay: a new link does not undo what the last seconds lost, and a page the
    // relay dropped for being too slow must not claim sync the moment it is back.
    this.waiting = [];
    this.scheduler.reset();
    this.opus?.reset();
  }

  /// Silence now: every chunk already started or waiting to start stops.
  stop() {
    for (const q of this.queued) this.silence(q.source);
    this.queued = [];
    this.reset();
  }

  /// The most the sound may be off the room's time, in ms: the clock's own doubt, what the
  /// schedule has yet to work off, and how unsettled the output's timing still is.
  get syncErrorMs() {
    if (!this.clock.locked) return NaN;
    return this.clock.uncertaintyMs + Math.abs(this.scheduler.errorSeconds) * 1000 + this.outputClock.doubtMs;
  }

  /// Whether the output's own timing is still settling (through a sound server, its first seconds).
  get settling() {
    return this.outputClock.settling;
  }

  /// Sound dropped as late over the last `dropWindowMs`, in ms: a page that drops is not in
  /// sync, whatever its clock says.
  get droppedMs() {
    const since = this.now() - dropWindowMs;
    while (this.drops.length > 0 && this.drops[0].atMs < since) this.drops.shift();
    return this.drops.reduce((sum, drop) => sum + drop.ms, 0);
  }
}
