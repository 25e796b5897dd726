// Page time (performance.now() ms) → AudioContext time (s) of the moment a sample is heard.
// Pure apart from the context-like object it reads, so Node can test it with plain objects.
//
// getOutputTimestamp() pairs the context time of the sample leaving the output with the page
// time it leaves; the pair is read often and the centre of a window of readings kept, because
// each reading carries the jitter of one audio callback and more through a sound server. Some browsers give zeros or stale pairs (before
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

/// Through a sound server the pairs wander: tens of ms over the first seconds, a few ms from one
/// second to the next later on, with a reading far off now and then. Following each reading
/// replans the queue again and again and moves the sound with the wander, so the mapping stands
/// on the readings of a longer window, less those far from the rest.
const windowMs = 2000;
/// A reading is an outlier when it is this many robust deviations from the window's median (and
/// at least `minOutlierMs` away: a steady output's readings differ by micro-seconds).
const outlierDeviations = 4;
const minOutlierMs = 1;
/// A change that every one of this many readings in a row shows, each agreeing with the others
/// within `stepAgreeMs`, is the output's own (an underrun, a device change): followed at once.
const stepReadings = 5;
const stepAgreeMs = 2;
/// Settled once the window's readings lie within this of each other (ms)…
const settledSpreadMs = 3;
/// …and its centre has moved less than this (ms) over the last second, with at least `settleMs`
/// of readings behind it.
const settledDriftMs = 1;
const settleMs = 1500;
/// A doubt beyond this (ms) is shown as settling; within it the readings are a steady output's.
const settlingMs = 1;
/// Readings of currentTime-made pairs, one per chunk: long enough to meet a fresh callback
/// whatever its period, short enough to follow a later output within a third of a second.
const keepDerivedReadings = 16;
/// Readings kept when the context has no output timestamps.
const keepFallbackReadings = 5;
const maxStaleMs = 1000;
/// How far apart (ms) a currentTime-made pair's page time and the page's own reading may be.
const maxDerivedApartMs = 50;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/// The centre of `offsets` (s) less its outliers, and how far apart the rest lie (ms).
export function robustCentre(offsets) {
  const middle = median(offsets);
  const deviation = 1.4826 * median(offsets.map((x) => Math.abs(x - middle)));
  const bound = Math.max(outlierDeviations * deviation, minOutlierMs / 1000);
  const kept = offsets.filter((x) => Math.abs(x - middle) <= bound);
  const centre = kept.reduce((sum, x) => sum + x, 0) / kept.length;
  return { centre, spreadMs: (Math.max(...kept) - Math.min(...kept)) * 1000, bound };
}

export class OutputClock {
  /// `context`: an AudioContext (or anything with its fields); `now`: the page clock in ms.
  constructor(context, now) {
    this.context = context;
    this.now = now;
    /// Output-timestamp offsets (context − page time, s) with the page time read: { atMs, offset }.
    this.readings = [];
    /// The mapping's offset from the readings, and when they started agreeing (page ms).
    this.estimate = null;
    /// The estimate as it was over the last second, to tell a settled mapping from a moving one.
    this.history = [];
    this.since = null;
    this.lastGoodAtMs = -Infinity;
    this.fallbackReadings = [];
    /// Whether the last good pair was made from currentTime and performance.now() (Firefox).
    this.derived = false;
  }

  /// Whether `stamp`, read at page time `nowMs`, is currentTime and now less `latency` alone.
  /// Its context time tells, to the microsecond; its page time is read apart from `nowMs`, so
  /// a busy page thread puts milliseconds between the two, and taking such a pair for a real
  /// output's would switch the mapping to another kind of estimate for one reading.
  static isDerived(stamp, currentTime, nowMs, latency) {
    return (
      latency > 0 &&
      Math.abs(currentTime - latency - stamp.contextTime) < 1e-6 &&
      Math.abs(nowMs - latency * 1000 - stamp.performanceTime) < maxDerivedApartMs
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
      const last = this.readings[this.readings.length - 1];
      if (!last || last.offset !== offset) this.add(nowMs, offset);
      this.lastGoodAtMs = nowMs;
    }
    const latency = (ctx.outputLatency || 0) + (ctx.baseLatency || 0);
    this.fallbackReadings.push(ctx.currentTime - nowMs / 1000 - latency);
    if (this.fallbackReadings.length > keepFallbackReadings) this.fallbackReadings.shift();
  }

  add(atMs, offset) {
    this.since ??= atMs;
    this.readings.push({ atMs, offset });
    if (this.derived) {
      if (this.readings.length > keepDerivedReadings) this.readings.shift();
      this.estimate = Math.max(...this.readings.map((r) => r.offset));
      return;
    }
    while (this.readings[0].atMs < atMs - windowMs) this.readings.shift();
    let { centre, bound } = robustCentre(this.readings.map((r) => r.offset));
    const recent = this.readings.slice(-stepReadings).map((r) => r.offset);
    const moved = recent.length === stepReadings && this.readings.length > stepReadings;
    if (
      moved &&
      (recent.every((x) => x - centre > bound) || recent.every((x) => centre - x > bound)) &&
      (Math.max(...recent) - Math.min(...recent)) * 1000 <= stepAgreeMs
    ) {
      // The output moved and stayed: what came before it says nothing of it now.
      this.readings = this.readings.slice(-stepReadings);
      this.history = [];
      this.since = this.readings[0].atMs;
      centre = robustCentre(recent).centre;
    }
    this.estimate = centre;
    this.history.push({ atMs, centre });
    while (this.history[0].atMs < atMs - 1000) this.history.shift();
  }

  /// Whether the output timestamps are what the mapping stands on right now.
  get usesOutputTimestamp() {
    return this.readings.length > 0 && this.now() - this.lastGoodAtMs < maxStaleMs;
  }

  /// How far the mapping may be from where the readings will settle, in ms: the spread of the
  /// window's readings and how far their centre moved over the last second, until they have
  /// agreed for long enough; 0 once they have.
  get doubtMs() {
    if (!this.usesOutputTimestamp || this.derived) return 0;
    const { spreadMs } = robustCentre(this.readings.map((r) => r.offset));
    const centres = this.history.map((h) => h.centre);
    const driftMs = (Math.max(...centres) - Math.min(...centres)) * 1000;
    const young = this.now() - this.since < settleMs;
    if (!young && spreadMs <= settledSpreadMs && driftMs <= settledDriftMs) return 0;
    return Math.max(spreadMs / 2, driftMs);
  }

  /// Whether the output's timing is still settling (its first readings, or readings that
  /// disagree or move): the page says so rather than claiming what it cannot yet know. Through
  /// a sound server the first readings can agree with each other and still be tens of ms off.
  get settling() {
    if (!this.usesOutputTimestamp || this.derived) return false;
    return this.now() - this.since < settleMs || this.doubtMs > settlingMs;
  }

  /// Context time at which a sample must start to be heard at page time `localMs`.
  toContext(localMs) {
    if (this.fallbackReadings.length === 0 && this.readings.length === 0) this.read();
    const offset = this.usesOutputTimestamp ? this.estimate : median(this.fallbackReadings);
    return localMs / 1000 + offset;
  }

  /// Page time at which a sample at context time `contextTime` is heard.
  toLocal(contextTime) {
    return (contextTime - this.toContext(0)) * 1000;
  }
}
