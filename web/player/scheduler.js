// When each chunk starts on the AudioContext clock. Pure decisions, no audio API: the player
// asks, creates the buffer and starts it where this says.
//
// Chunks follow each other by frame position, not by their own play-at times: stamps carry
// the host's jitter, and placing every chunk at its own stamp would leave clicks of overlap or
// silence between chunks. So a chunk starts where the previous one ends (plus any frames the
// host skipped, which stay silent), and the gap between that continuous schedule and the
// chunk's stamped time is watched: a smoothed error above a few ms is worked off with a
// slightly faster or slower playback rate, and one too big to work off restarts the schedule
// at the stamp.

const defaults = {
  /// Beyond this the schedule restarts at the stamped time (s).
  resyncSeconds: 0.02,
  /// Smoothed errors within this are left alone (s).
  correctSeconds: 0.0015,
  /// The largest rate change for a correction: 0.5 % moves 0.1 ms per 20 ms chunk, below
  /// what a listener hears as pitch.
  maxRateStep: 0.005,
  /// Weight of each new error in the smoothed one.
  smoothing: 0.1,
};

export class Scheduler {
  constructor(options = {}) {
    this.options = { ...defaults, ...options };
    this.stats = { played: 0, late: 0, duplicates: 0, resyncs: 0, corrections: 0 };
    this.reset();
  }

  /// Forgets the stream: the next chunk starts at its stamp, whatever its sequence.
  reset() {
    this.lastSequence = null;
    this.next = null;
    this.errorSeconds = 0;
  }

  /// How far (s) the running schedule would place `chunk` from `targetTime`, > 0 late; null
  /// when the chunk would start a schedule of its own.
  driftOf(chunk, targetTime) {
    const next = this.next;
    if (next === null || next.sampleRate !== chunk.sampleRate || next.channels !== chunk.channels) return null;
    if (chunk.framePosition < next.framePosition) return null;
    return next.time + (chunk.framePosition - next.framePosition) / chunk.sampleRate - targetTime;
  }

  /// `chunk`: sequence, framePosition, sampleRate, channels, frameCount. `targetTime`: the
  /// context time at which its first frame must be heard; `earliestTime`: the first context
  /// time a start can still reach. Returns { play: true, when, playbackRate, resynced } or
  /// { play: false, reason: "duplicate" | "late" }.
  plan(chunk, targetTime, earliestTime) {
    const { resyncSeconds, correctSeconds, maxRateStep, smoothing } = this.options;
    if (this.lastSequence !== null && chunk.sequence <= this.lastSequence) {
      this.stats.duplicates++;
      return { play: false, reason: "duplicate" };
    }
    const duration = chunk.frameCount / chunk.sampleRate;
    let when = targetTime;
    let playbackRate = 1;
    let resynced = false;
    const next = this.next;
    const error = this.driftOf(chunk, targetTime);
    if (error !== null) {
      if (Math.abs(error) > resyncSeconds) {
        resynced = true;
      } else {
        when = targetTime + error;
        this.errorSeconds += smoothing * (error - this.errorSeconds);
        if (Math.abs(this.errorSeconds) > correctSeconds) {
          const step = maxRateStep * duration;
          const correction = Math.max(-step, Math.min(step, this.errorSeconds));
          playbackRate = duration / (duration - correction);
          this.errorSeconds -= correction;
          this.stats.corrections++;
        }
      }
    } else {
      resynced = next !== null;
    }
    if (resynced) {
      this.errorSeconds = 0;
      this.stats.resyncs++;
    }
    this.lastSequence = chunk.sequence;
    if (when < earliestTime) {
      // Heard late it would be out of step with every other listener: silence is better.
      // The schedule keeps its place, so the next chunk still lands on its own time.
      this.stats.late++;
      return { play: false, reason: "late" };
    }
    this.next = {
      time: when + duration / playbackRate,
      framePosition: chunk.framePosition + chunk.frameCount,
      sampleRate: chunk.sampleRate,
      channels: chunk.channels,
    };
    this.stats.played++;
    return { play: true, when, playbackRate, resynced };
  }
}
