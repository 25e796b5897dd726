// The test's ear on the join page: an AudioWorklet on the page's output node (a
// ScriptProcessorNode on a page that may not have one) that reports each chunk marker it hears, with the page's state words as they change. Installed before
// the page's own scripts through the hook the page calls when it builds its audio graph.
//
// What the timing figures include: the page's whole path from frame to output node (clock
// estimate, audio-clock mapping, scheduling). A marker's render time on the context clock is
// turned into page time with getOutputTimestamp() (read by the tap itself every 50 ms), and
// page time into relay time with the tap's own PINGs to the relay, not the page's estimate.
// What they cannot include: latency after the browser's audio output. Headless chromium
// reports its own output delay through getOutputTimestamp(); a sound card's or a Bluetooth
// headset's delay beyond what the browser knows is not measured here.

/// Where the tap's worklet module is served from (the tests' relay web root has it).
export const tapModulePath = "/velmora-test-tap.js";

// Finds the markers in a run of samples: a rise above 0.1 after 5 ms of quiet, its height the
// peak of the next 40 samples; the lowest marker is 0.15. Quiet is below 0.07, and may end up
// to 1 ms before the rise: decoded Opus leaves coding noise and a small undershoot between
// markers (up to about 0.045), and a band-limited edge rings just before it rises (about 9 %
// of its height), where PCM is silent and steps at once. Fed one block at a time with the
// context frame of its first sample; `null` for a block with no input (silence).
class MarkerDetector {
  constructor(sampleRate, report) {
    this.report = report;
    this.quiet = 0;
    this.needQuiet = Math.round(sampleRate * 0.005);
    this.ringing = Math.round(sampleRate * 0.001);
    /// The last frame that ended 5 ms of quiet.
    this.calmAt = -Infinity;
    this.pending = null;
  }
  feed(samples, start, length) {
    if (!samples) {
      this.quiet += length;
      if (this.quiet >= this.needQuiet) this.calmAt = start + length - 1;
      return;
    }
    for (let i = 0; i < samples.length; i++) {
      const v = samples[i];
      if (this.pending) {
        this.pending.peak = Math.max(this.pending.peak, v);
        if (--this.pending.left === 0) {
          this.report(this.pending.frame, this.pending.peak);
          this.pending = null;
          this.quiet = 0;
          this.calmAt = -Infinity;
        }
        continue;
      }
      if (v > 0.1 && start + i - this.calmAt <= this.ringing) {
        this.pending = { frame: start + i, peak: v, left: 40 };
      } else if (Math.abs(v) < 0.07) {
        this.quiet++;
        if (this.quiet >= this.needQuiet) this.calmAt = start + i;
      } else {
        this.quiet = 0;
      }
    }
  }
}

// The worklet's module. The relay's Content-Security-Policy lets a page load scripts from its
// own origin alone, so the tests' relay serves this file from its web root (support/relay.mjs).
const tapProcessor = `
    class VelmoraTap extends AudioWorkletProcessor {
      constructor() {
        super();
        this.detector = new MarkerDetector(sampleRate, (frame, height) => this.port.postMessage({ frame, height }));
        this.frame = null;
      }
      process(inputs) {
        // currentFrame at times lags by a few render quanta under load; the quanta themselves
        // come one by one, so a count anchored at the largest currentFrame − count is exact.
        if (this.frame === null || currentFrame > this.frame) this.frame = currentFrame;
        const start = this.frame;
        this.frame += 128;
        this.detector.feed((inputs[0] && inputs[0][0]) || null, start, 128);
        return true;
      }
    }
    registerProcessor("velmora-tap", VelmoraTap);`;
export const tapModuleSource = `${MarkerDetector.toString()}\n${tapProcessor}\n`;

const pageScript = (tapModulePath) => {
  const tap = {
    arrivals: [],
    decisions: [],
    detections: [],
    stamps: [],
    pings: [],
    states: [],
    listenAt: null,
    ready: false,
    /// "worklet", or "script-processor" where the page may not have an AudioWorklet.
    kind: null,
    /// The script processor's loudest sample of each block it saw, whatever the sound.
    blockPeaks: [],
    /// Where the script processor's blocks did not follow each other: { at, from, to } frames.
    tapGaps: [],
    sampleRate: 0,
  };
  globalThis.velmoraTap = tap;

  // When each frame reached the page's code: a frame that came too late to be heard in time
  // is the network's or the machine's doing, not the page's. Listeners run in the order they
  // were added, so this one runs just before the page's own handler.
  const PageWebSocket = globalThis.WebSocket;
  globalThis.WebSocket = class extends PageWebSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (event) => {
        if (event.data instanceof ArrayBuffer && event.data.byteLength >= 12) {
          tap.arrivals.push({ sequence: new DataView(event.data).getUint32(8, true), at: performance.now() });
        }
      });
    }
  };

  document.addEventListener(
    "click",
    (event) => {
      if (event.target?.id === "listen" && tap.listenAt === null) tap.listenAt = event.timeStamp;
    },
    true,
  );
  document.addEventListener("DOMContentLoaded", () => {
    const state = document.getElementById("state");
    if (!state) return;
    const note = () => tap.states.push({ at: performance.now(), state: state.dataset.state, text: state.textContent });
    new MutationObserver(note).observe(state, { attributes: true, childList: true, characterData: true, subtree: true });
  });

  async function pingRelay() {
    const socket = new WebSocket(`ws://${location.host}/listen`);
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = reject;
    });
    for (let seq = 0; seq < 8; seq++) {
      const answer = new Promise((resolve) => {
        socket.onmessage = (event) => resolve(JSON.parse(event.data));
      });
      const t1 = performance.now();
      socket.send(JSON.stringify({ v: 1, id: `tap-${seq}`, type: "PING", sentAt: t1, payload: { t1, seq } }));
      const pong = await answer;
      const t4 = performance.now();
      if (pong.type === "PONG") tap.pings.push({ t1, t2: pong.payload.t2, t3: pong.payload.t3, t4 });
    }
    socket.close();
  }

  globalThis.velmoraTestHooks = {
    scheduled(decision) {
      tap.decisions.push({ ...decision, at: performance.now() });
    },
    audioGraph({ context, output }) {
      tap.sampleRate = context.sampleRate;
      const heard = (frame, height) => tap.detections.push({ contextTime: frame / context.sampleRate, height });
      // Pulled by the destination, heard by nobody.
      const silent = context.createGain();
      silent.gain.value = 0;
      silent.connect(context.destination);
      const ready = () => {
        tap.ready = true;
        tap.readyAt = performance.now();
      };
      if (!context.audioWorklet) {
        // A page that is not a secure context (plain http from a LAN address) has no
        // AudioWorklet. A ScriptProcessorNode sees every sample too, on the main thread, but
        // a block or two after it was rendered, by an amount the browser does not report: its
        // detections tell which chunks came out and in what order, not when.
        tap.kind = "script-processor";
        const found = new MarkerDetector(context.sampleRate, heard);
        const node = context.createScriptProcessor(1024, 1, 1);
        let next = null;
        node.onaudioprocess = (event) => {
          const samples = event.inputBuffer.getChannelData(0);
          const start = Math.round(event.playbackTime * context.sampleRate);
          // A main thread that falls behind is handed blocks twice, or not at all: what it
          // missed is noted, so a test can tell the tap's gaps from the page's.
          if (next !== null && start !== next) tap.tapGaps.push({ at: performance.now(), from: next, to: start });
          next = start + samples.length;
          found.feed(samples, start, samples.length);
          let peak = 0;
          for (const v of samples) peak = Math.max(peak, Math.abs(v));
          tap.blockPeaks.push(peak);
        };
        output.connect(node);
        node.connect(silent);
        ready();
      } else {
        tap.kind = "worklet";
        context.audioWorklet.addModule(tapModulePath).then(() => {
          const node = new AudioWorkletNode(context, "velmora-tap", {
            numberOfInputs: 1,
            numberOfOutputs: 1,
            outputChannelCount: [1],
          });
          node.port.onmessage = (event) => heard(event.data.frame, event.data.height);
          output.connect(node);
          node.connect(silent);
          ready();
        });
      }
      setInterval(() => {
        const stamp = context.getOutputTimestamp();
        tap.stamps.push({
          contextTime: stamp.contextTime,
          performanceTime: stamp.performanceTime,
          currentTime: context.currentTime,
          now: performance.now(),
          outputLatency: context.outputLatency,
          baseLatency: context.baseLatency,
        });
      }, 50);
      pingRelay();
      setInterval(pingRelay, 5000);
    },
  };
};

/// Puts the tap into every page of `page`'s future loads.
export async function installTap(page) {
  // Injected by the browser's debugger, so the class is code of its own, not an eval the page's
  // policy would refuse.
  await page.addInitScript({
    content: `${MarkerDetector.toString()}\n(${pageScript.toString()})(${JSON.stringify(tapModulePath)});`,
  });
}

/// What the tap has gathered so far.
export function readTap(page) {
  return page.evaluate(() => {
    const t = globalThis.velmoraTap;
    return {
      arrivals: t.arrivals,
      decisions: t.decisions,
      detections: t.detections,
      stamps: t.stamps,
      pings: t.pings,
      states: t.states,
      listenAt: t.listenAt,
      sampleRate: t.sampleRate,
      ready: t.ready,
      readyAt: t.readyAt,
      kind: t.kind,
      blockPeaks: t.blockPeaks,
      tapGaps: t.tapGaps,
    };
  });
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

/// The output's first moments: its timestamps settle only once the device runs steadily.
const warmUpSeconds = 0.3;

/// The page time at which audio rendered at `contextTime` left the browser, from the five
/// output timestamps the tap took nearest to it (a quarter of a second around it), so a step
/// in the output's timing shows where it happened.
export function heardAtPageMs(contextTime, stamps) {
  const near = stamps
    .filter((s) => s.contextTime > warmUpSeconds && s.performanceTime > 0)
    .sort((a, b) => Math.abs(a.contextTime - contextTime) - Math.abs(b.contextTime - contextTime))
    .slice(0, 5);
  if (near.every(isDerived)) {
    // The freshest of the pairs within 0.3 s, the others being stale by part of a callback.
    const around = stamps.filter((s) => s.contextTime > warmUpSeconds && Math.abs(s.contextTime - contextTime) < 0.3);
    return contextTime * 1000 + Math.min(...around.map((s) => s.performanceTime - s.contextTime * 1000));
  }
  return contextTime * 1000 + median(near.map((s) => s.performanceTime - s.contextTime * 1000));
}

/// Firefox's output timestamp is its currentTime and performance.now(), both less outputLatency
/// (web/player/audioClock.js): stale by up to one audio callback when read late in one, so of
/// such pairs the freshest (the smallest page time for a context time) is the one to go by.
function isDerived(s) {
  return (
    s.outputLatency > 0 &&
    Math.abs(s.currentTime - s.outputLatency - s.contextTime) < 1e-6 &&
    // Read apart from the pair: a busy page thread puts milliseconds between them.
    Math.abs(s.now - s.outputLatency * 1000 - s.performanceTime) < 50
  );
}

/// Context times at which the browser's output slipped: its timestamps stepped by more than
/// 2 ms and stayed there (one odd reading between two agreeing ones is jitter, not a slip),
/// which only an underrun (a starved audio thread) or a device change does. Audio rendered
/// around such a moment comes out off time whatever the page does; the page's part is to
/// re-plan what it queued, which the test checks after it.
export function outputSlips(stamps) {
  let good = stamps.filter((s) => s.contextTime > warmUpSeconds && s.performanceTime > 0);
  const offset = (s) => s.performanceTime - s.contextTime * 1000;
  if (good.length > 0 && good.every(isDerived)) {
    // Each of Firefox's pairs stands for the freshest of its neighbours within 0.15 s, dated at
    // the start of that span, so a slip is never dated after it happened.
    good = good.map((s, i) => {
      const span = good.slice(Math.max(0, i - 3), i + 4);
      const contextTime = span[0].contextTime;
      return { contextTime, performanceTime: contextTime * 1000 + Math.min(...span.map(offset)) };
    });
  }
  const slips = [];
  for (let i = 1; i + 1 < good.length; i++) {
    const step = offset(good[i]) - offset(good[i - 1]);
    const kept = offset(good[i + 1]) - offset(good[i - 1]);
    if (Math.abs(step) > 2 && Math.abs(kept) > 2) slips.push({ contextTime: good[i - 1].contextTime, stepMs: kept });
  }
  return slips;
}

/// Relay time of page time `pageMs`: the offset of the lowest-round-trip PING within 15 s.
export function relayAt(pageMs, pings) {
  const near = pings.filter((p) => Math.abs(p.t1 - pageMs) < 15000);
  const use = near.length ? near : pings;
  let best = null;
  for (const p of use) {
    const rtt = p.t4 - p.t1 - (p.t3 - p.t2);
    if (rtt >= 0 && (best === null || rtt < best.rtt)) {
      best = { rtt, offset: (p.t2 - p.t1 + (p.t3 - p.t4)) / 2 };
    }
  }
  return pageMs + best.offset;
}

/// How much higher than its own a marker the page played faster or slower (its rate correction)
/// may peak, as a share of its height: the browser resamples it, and a band-limited step
/// overshoots by about 9 % (Gibbs). Measured in Firefox at rate 0.995: a marker of 0.75 peaked
/// at 0.814 (Opus) and 0.821 (PCM), against 0.795 and 0.75 at rate 1. Only upwards: a lower
/// peak is no resampler's doing.
const resampledOvershoot = 0.1;

/// Each marker heard, matched to the chunk sent with the nearest play-at time:
/// { sequence, errorMs (heard minus play-at), heightOk (within `heightTolerance`), heardRelayMs }.
export function matchMarkers(report, sent, heightOf, heightTolerance = 0.04) {
  const byPlayAt = [...sent].sort((a, b) => a.playAtMs - b.playAtMs);
  const rateOf = new Map((report.decisions ?? []).filter((d) => d.play).map((d) => [d.sequence, d.playbackRate]));
  const heightOk = (height, sequence) => {
    const expected = heightOf(sequence);
    const overshoot = (rateOf.get(sequence) ?? 1) !== 1 ? resampledOvershoot * expected : 0;
    return height - expected > -heightTolerance && height - expected < heightTolerance + overshoot;
  };
  return report.detections.map((d) => {
    const heardRelayMs = relayAt(heardAtPageMs(d.contextTime, report.stamps), report.pings);
    let lo = 0;
    let hi = byPlayAt.length - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (byPlayAt[mid].playAtMs < heardRelayMs) lo = mid + 1;
      else hi = mid;
    }
    const candidates = [byPlayAt[lo - 1], byPlayAt[lo]].filter(Boolean);
    const chunk = candidates.reduce((a, b) =>
      Math.abs(a.playAtMs - heardRelayMs) <= Math.abs(b.playAtMs - heardRelayMs) ? a : b,
    );
    return {
      contextTime: d.contextTime,
      sequence: chunk.sequence,
      errorMs: heardRelayMs - chunk.playAtMs,
      height: d.height,
      heightOk: heightOk(d.height, chunk.sequence),
      heardRelayMs,
    };
  });
}

/// Median, 99th percentile and maximum of the absolute values.
/// The markers the tap heard, matched to `sent` (see `matchMarkers`), and which of them are
/// judged. Markers rendered while the browser's output slipped are reported, not judged: from
/// half a second after a slip on, the page must be back on time. `offTime`: judged markers more
/// than `toleranceMs` from their chunk's play-at, or with another chunk's height.
export function judgeMarkers(report, sent, { heightOf, heightTolerance, toleranceMs }) {
  const heard = matchMarkers(report, sent, heightOf, heightTolerance);
  const slips = outputSlips(report.stamps);
  const inSlip = (contextTime) => slips.some((s) => contextTime > s.contextTime - 0.1 && contextTime < s.contextTime + 0.5);
  const judged = heard.filter((m) => !inSlip(m.contextTime));
  const offTime = judged.filter((m) => !m.heightOk || Math.abs(m.errorMs) > toleranceMs);
  return { heard, slips, inSlip, judged, offTime };
}

export function spread(values) {
  const sorted = values.map(Math.abs).sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { count: sorted.length, median: at(0.5), p99: at(0.99), max: sorted[sorted.length - 1] };
}

/// Waits until the page's state is `name` (its data-state), or fails saying what it was.
export async function waitForState(page, name, timeoutMs = 15000) {
  try {
    await page.waitForFunction((n) => document.getElementById("state")?.dataset.state === n, name, {
      timeout: timeoutMs,
      polling: 50,
    });
  } catch {
    const now = await page.evaluate(() => document.getElementById("state")?.textContent);
    throw new Error(`state never became ${name}; it says “${now}”`);
  }
}
