// Relay clock ↔ page clock (performance.now() milliseconds), from PING/PONG round trips.
// Pure: the session feeds it the four timestamps of each exchange.
//
// Each exchange gives an offset (relay minus page) whose error is at most half its round trip,
// so only the lowest-round-trip quarter of the window counts. Once those samples cover long
// enough, a weighted line through them also gives the drift between the two clocks, which
// matters on real networks over long sessions (a 50 ppm drift is 3 ms a minute).

const defaults = {
  windowSize: 64,
  /// Exchanges slower than this are dropped. A satellite or congested mobile link can take a
  /// second or two for a round trip; its best exchanges still place the clock within half of
  /// that, which the page then says, rather than never locking.
  maxRttMs: 3000,
  lockSamples: 5,
  /// Below this doubt (ms) five samples are enough; above it the estimate waits for more.
  lockUncertaintyMs: 2.5,
  lockAnywaySamples: 14,
  driftMinSpanMs: 20000,
  maxDriftPpm: 500,
};

export class ClockEstimator {
  constructor(options = {}) {
    this.options = { ...defaults, ...options };
    this.reset();
  }

  reset() {
    this.samples = [];
    this.fit = { offsetMs: 0, driftPpm: 0, referenceMs: 0, minRttMs: Infinity };
  }

  /// One exchange: t1 page time the PING left, t2 relay time it arrived, t3 relay time the
  /// PONG left, t4 page time it arrived. Returns whether the sample was kept.
  addSample(t1, t2, t3, t4) {
    const rtt = t4 - t1 - (t3 - t2);
    if (![t1, t2, t3, t4, rtt].every(Number.isFinite)) return false;
    if (rtt < 0 || rtt >= this.options.maxRttMs) return false;
    this.samples.push({ atMs: (t1 + t4) / 2, offsetMs: (t2 - t1 + (t3 - t4)) / 2, rttMs: rtt });
    if (this.samples.length > this.options.windowSize) this.samples.shift();
    this.recompute();
    return true;
  }

  recompute() {
    const n = this.samples.length;
    if (n === 0) return;
    // A stable sort keeps older samples first among equal round trips.
    // The quickest quarter, less any of it slower than twice the quickest (plus a little for
    // timer grain): on a quiet network those only add their asymmetry.
    const sorted = [...this.samples].sort((a, b) => a.rttMs - b.rttMs);
    const limit = 2 * sorted[0].rttMs + 0.5;
    const best = sorted.slice(0, Math.max(1, Math.ceil(n / 4))).filter((s) => s.rttMs <= limit);
    let sumW = 0;
    let sumX = 0;
    let sumY = 0;
    for (const s of best) {
      const w = 1 / (s.rttMs + 1);
      sumW += w;
      sumX += w * s.atMs;
      sumY += w * s.offsetMs;
    }
    const referenceMs = sumX / sumW;
    const offsetMs = sumY / sumW;
    let driftPpm = 0;
    const span = Math.max(...best.map((s) => s.atMs)) - Math.min(...best.map((s) => s.atMs));
    if (best.length >= 4 && span >= this.options.driftMinSpanMs) {
      let sxy = 0;
      let sxx = 0;
      for (const s of best) {
        const w = 1 / (s.rttMs + 1);
        sxy += w * (s.atMs - referenceMs) * (s.offsetMs - offsetMs);
        sxx += w * (s.atMs - referenceMs) ** 2;
      }
      const limit = this.options.maxDriftPpm;
      driftPpm = Math.max(-limit, Math.min(limit, (sxy / sxx) * 1e6));
    }
    this.fit = { offsetMs, driftPpm, referenceMs, minRttMs: best[0].rttMs };
  }

  /// Whether enough exchanges came back to trust the offset: five quick ones, or fourteen
  /// of any kind (a slow network gets no quicker by waiting). A page still busy starting up
  /// answers its first PONGs late, and sound started on such an estimate would be off by
  /// half that delay until the next burst.
  get locked() {
    const n = this.samples.length;
    const { lockSamples, lockUncertaintyMs, lockAnywaySamples } = this.options;
    return n >= lockAnywaySamples || (n >= lockSamples && this.uncertaintyMs <= lockUncertaintyMs);
  }

  /// The best round trip in the window, and the most the offset can be wrong by because of
  /// it (half of it: the exchange cannot tell which way the delay went).
  get minRttMs() {
    return this.fit.minRttMs;
  }
  get uncertaintyMs() {
    return this.fit.minRttMs / 2;
  }
  get driftPpm() {
    return this.fit.driftPpm;
  }

  offsetAt(localMs) {
    return this.fit.offsetMs + (localMs - this.fit.referenceMs) * this.fit.driftPpm * 1e-6;
  }

  toRelay(localMs) {
    return localMs + this.offsetAt(localMs);
  }

  /// The page time at which the relay clock reads `relayMs`; the drift term is small enough
  /// that one refinement step makes the inverse exact to well below a microsecond.
  toLocal(relayMs) {
    const guess = relayMs - this.offsetAt(relayMs - this.fit.offsetMs);
    return relayMs - this.offsetAt(guess);
  }
}
