// Page time (performance.now() ms) → AudioContext time (s) of the moment a sample is heard.
// Pure apart from the context-like object it reads, so Node can test it with plain objects.
//
// getOutputTimestamp() pairs the context time of the sample leaving the output with the page
// time it leaves; the pair is read often and the median offset kept, because each reading
// carries the jitter of one audio callback. Some browsers give zeros or stale pairs (before
// the first callback, after a device change, in background tabs): those are refused, and
// while no good pair is at hand currentTime stands in, less the latencies the context reports
// between rendering a sample and hearing it.
//
// Firefox builds its pair from currentTime and performance.now() (both less outputLatency), and
// its currentTime moves once per audio callback: a pair read late in a callback period is stale
// by up to that period (10 ms and more through a sound server), and performance.now() there is
// rounded to 1 ms. A median of such pairs wanders by several ms, enough to replan the queue again
// and again. The freshest pairs are those with the largest offset, so for these the mapping
// keeps the largest offset of a longer run of readings.

/// Few enough that a step in the output's timing (an underrun, a device change) is followed
/// within three readings, enough to outvote one late callback.
const keepReadings = 5;
/// Readings of currentTime-made pairs, one per chunk: long enough to meet a fresh callback
/// whatever its period, short enough to follow a later output within a third of a second.
const keepDerivedReadings = 16;
const maxStaleMs = 1000;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

export class OutputClock {
  /// `context`: an AudioContext (or anything with its fields); `now`: the page clock in ms.
  constructor(context, now) {
    this.context = context;
    this.now = now;
    this.readings = [];
    this.lastGoodAtMs = -Infinity;
    this.fallbackReadings = [];
    /// Whether the last good pair was made from currentTime and performance.now() (Firefox).
    this.derived = false;
  }

  /// Whether `stamp`, read at page time `nowMs`, is currentTime and now less `latency` alone.
  static isDerived(stamp, currentTime, nowMs, latency) {
    return (
      latency > 0 &&
      Math.abs(currentTime - latency - stamp.contextTime) < 1e-6 &&
      Math.abs(nowMs - latency * 1000 - stamp.performanceTime) < 1.5
    );
  }

  /// Whether `stamp` (from getOutputTimestamp) can be believed at page time `nowMs`.
  static isPlausible(stamp, currentTime, nowMs) {
    if (!stamp) return false;
    const { contextTime, performanceTime } = stamp;
    if (!Number.isFinite(contextTime) || !Number.isFinite(performanceTime)) return false;
    if (contextTime <= 0 || performanceTime <= 0) return false;
    // The output cannot be ahead of what was rendered, nor seconds behind it.
    if (contextTime > currentTime + 0.001 || currentTime - contextTime > 2) return false;
    return Math.abs(nowMs - performanceTime) < maxStaleMs;
  }

  /// Takes one reading; call it whenever there is something to schedule.
  read() {
    const ctx = this.context;
    const nowMs = this.now();
    const stamp = typeof ctx.getOutputTimestamp === "function" ? ctx.getOutputTimestamp() : null;
    if (OutputClock.isPlausible(stamp, ctx.currentTime, nowMs)) {
      const offset = stamp.contextTime - stamp.performanceTime / 1000;
      this.derived = OutputClock.isDerived(stamp, ctx.currentTime, nowMs, ctx.outputLatency || 0);
      if (this.readings.length === 0 || this.readings[this.readings.length - 1] !== offset) {
        this.readings.push(offset);
        if (this.readings.length > (this.derived ? keepDerivedReadings : keepReadings)) this.readings.shift();
      }
      this.lastGoodAtMs = nowMs;
    }
    const latency = (ctx.outputLatency || 0) + (ctx.baseLatency || 0);
    this.fallbackReadings.push(ctx.currentTime - nowMs / 1000 - latency);
    if (this.fallbackReadings.length > keepReadings) this.fallbackReadings.shift();
  }

  /// Whether the output timestamps are what the mapping stands on right now.
  get usesOutputTimestamp() {
    return this.readings.length > 0 && this.now() - this.lastGoodAtMs < maxStaleMs;
  }

  /// Context time at which a sample must start to be heard at page time `localMs`.
  toContext(localMs) {
    if (this.fallbackReadings.length === 0 && this.readings.length === 0) this.read();
    let offset = median(this.fallbackReadings);
    if (this.usesOutputTimestamp) {
      offset = this.derived ? Math.max(...this.readings) : median(this.readings.slice(-keepReadings));
    }
    return localMs / 1000 + offset;
  }

  /// Page time at which a sample at context time `contextTime` is heard.
  toLocal(contextTime) {
    return (contextTime - this.toContext(0)) * 1000;
  }
}
