// The join page's pure logic, in Node: frames, clocks, scheduling decisions, codes and words.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { OutputClock } from "../../web/player/audioClock.js";
import { ClockEstimator } from "../../web/player/clock.js";
import { cleanRoomCode, displayRoomCode, roomCodeFromQuery } from "../../web/roomCode.js";
import { decodedTiming, isOpusFrame, parseOpusFrame } from "../../web/player/opus.js";
import { Player, replanSeconds } from "../../web/player/player.js";
import { deinterleave, parseFrame } from "../../web/player/sbp1.js";
import { Scheduler } from "../../web/player/scheduler.js";
import { ListenSession, retryDelayMs } from "../../web/player/session.js";
import {
  audioWords,
  endedReasonWords,
  outputDelayWords,
  parseOutputDelay,
  retryWords,
  syncWords,
} from "../../web/player/words.js";

function frameBytes({
  magic = "SBP1",
  version = 2,
  sequence = 7,
  sampleRate = 48000,
  channels = 2,
  framePosition = 6720,
  playAtMs = 1234.5,
  pcmBytes = 3840,
} = {}) {
  const bytes = new ArrayBuffer(36 + pcmBytes);
  const view = new DataView(bytes);
  [...magic].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
  view.setUint32(4, version, true);
  view.setUint32(8, sequence, true);
  view.setUint32(12, sampleRate, true);
  view.setUint8(16, channels);
  view.setBigInt64(20, BigInt(framePosition), true);
  view.setFloat64(28, playAtMs, true);
  return bytes;
}

describe("SBP1 frames", () => {
  test("a stereo 20 ms chunk at 48 kHz reads back field by field", () => {
    const frame = parseFrame(frameBytes());
    assert.deepEqual(
      { ...frame, bytes: undefined },
      { sequence: 7, sampleRate: 48000, channels: 2, framePosition: 6720, playAtMs: 1234.5, frameCount: 960, bytes: undefined },
    );
  });

  test("frames that cannot be played are refused with a reason", () => {
    const cases = [
      [new ArrayBuffer(35), "shorter than a header"],
      [frameBytes({ magic: "SBP2" }), "not SBP1"],
      [frameBytes({ version: 1 }), "version 1"],
      [frameBytes({ channels: 0 }), "0 channels"],
      [frameBytes({ channels: 9, pcmBytes: 18 }), "9 channels"],
      [frameBytes({ sampleRate: 7999 }), "7999 Hz"],
      [frameBytes({ sampleRate: 192001 }), "192001 Hz"],
      [frameBytes({ pcmBytes: 3842 }), "PCM is not whole frames"],
      [frameBytes({ pcmBytes: 0 }), "PCM is not whole frames"],
      [frameBytes({ playAtMs: NaN }), "play-at time is not a number"],
      [frameBytes({ framePosition: -1 }), "negative frame position"],
      ["SBP1", "not binary"],
    ];
    for (const [bytes, error] of cases) assert.deepEqual(parseFrame(bytes), { error }, error);
  });

  test("PCM splits into channels as floats in [-1, 1)", () => {
    const bytes = frameBytes({ channels: 2, pcmBytes: 8 });
    const view = new DataView(bytes, 36);
    [-32768, 16384, 32767, -1].forEach((v, i) => view.setInt16(i * 2, v, true));
    const [left, right] = deinterleave(parseFrame(bytes));
    assert.deepEqual([...left], [-1, 32767 / 32768]);
    assert.deepEqual([...right], [0.5, -1 / 32768]);
  });
});

/// An SBO1 frame as the relay writes it (docs/relay-protocol.md).
function opusFrameBytes({
  magic = "SBO1",
  version = 1,
  sequence = 7,
  sampleRate = 48000,
  channels = 2,
  codecDelay = 312,
  framePosition = 6720,
  playAtMs = 1234.5,
  bitrate = 128000,
  frameCount = 960,
  packetBytes = 300,
} = {}) {
  const bytes = new ArrayBuffer(44 + packetBytes);
  const view = new DataView(bytes);
  [...magic].forEach((c, i) => view.setUint8(i, c.charCodeAt(0)));
  view.setUint32(4, version, true);
  view.setUint32(8, sequence, true);
  view.setUint32(12, sampleRate, true);
  view.setUint8(16, channels);
  view.setUint16(18, codecDelay, true);
  view.setBigInt64(20, BigInt(framePosition), true);
  view.setFloat64(28, playAtMs, true);
  view.setUint32(36, bitrate, true);
  view.setUint16(40, frameCount, true);
  return bytes;
}

describe("SBO1 (Opus) frames", () => {
  test("read back field by field, told apart from SBP1 by their magic", () => {
    const frame = parseOpusFrame(opusFrameBytes());
    assert.equal(frame.packet.byteLength, 300);
    assert.deepEqual(
      { ...frame, packet: undefined },
      {
        codec: "opus",
        sequence: 7,
        sampleRate: 48000,
        channels: 2,
        codecDelay: 312,
        framePosition: 6720,
        playAtMs: 1234.5,
        bitrate: 128000,
        frameCount: 960,
        packet: undefined,
      },
    );
    assert.equal(isOpusFrame(opusFrameBytes()), true);
    assert.equal(isOpusFrame(frameBytes()), false);
  });

  test("frames that cannot be decoded are refused with a reason", () => {
    const cases = [
      [new ArrayBuffer(43), "shorter than a header"],
      [opusFrameBytes({ magic: "SBP1" }), "not SBO1"],
      [opusFrameBytes({ version: 2 }), "version 2"],
      [opusFrameBytes({ sampleRate: 44100 }), "44100 Hz"],
      [opusFrameBytes({ channels: 3 }), "3 channels"],
      [opusFrameBytes({ playAtMs: Infinity }), "play-at time is not a number"],
      [opusFrameBytes({ framePosition: -960 }), "negative frame position"],
      [opusFrameBytes({ packetBytes: 0 }), "empty packet"],
      [opusFrameBytes({ frameCount: 0 }), "empty packet"],
    ];
    for (const [bytes, error] of cases) assert.deepEqual(parseOpusFrame(bytes), { error }, error);
  });

  test("decoded sound is placed the codec's delay before the packet's play-at, a trimmed first chunk by its end", () => {
    const frame = parseOpusFrame(opusFrameBytes({ framePosition: 9600, playAtMs: 1000 }));
    const cases = [
      // [decoded frames, at rate, play-at ms, frame position]
      [960, 48000, 1000 - 6.5, 9600],
      // The decoder dropped the stream's first 312 samples: what is left is the packet's end.
      [648, 48000, 1000, 9912],
      // Decoded at 24 kHz: the same instants, counted at the output's rate.
      [480, 24000, 1000 - 6.5, 4800],
    ];
    for (const [frames, rate, playAtMs, framePosition] of cases) {
      const timing = decodedTiming(frame, frames, rate);
      assert.ok(Math.abs(timing.playAtMs - playAtMs) < 1e-9, `${frames} at ${rate}: ${timing.playAtMs}`);
      assert.equal(timing.framePosition, framePosition, `${frames} at ${rate}`);
    }
  });
});

describe("relay clock estimate", () => {
  // An exchange with the relay `offset` ahead, `out`/`back` ms each way, 0.05 ms in the relay.
  const exchange = (clock, at, offset, out, back) => {
    const t2 = at + out + offset;
    clock.addSample(at, t2, t2 + 0.05, at + out + 0.05 + back);
  };

  test("refuses round trips that are negative, 3 s or more, or not numbers", () => {
    const clock = new ClockEstimator();
    assert.equal(clock.addSample(0, 10, 30, 10), false); // relay held it longer than the trip
    assert.equal(clock.addSample(0, 0, 0, 3000), false);
    assert.equal(clock.addSample(0, NaN, 0, 1), false);
    assert.equal(clock.addSample(0, 0, 0, 2999.9), true);
    assert.equal(clock.minRttMs, 2999.9);
  });

  test("a far listener's clock locks on its best slow exchanges and owns up to their doubt", () => {
    // A 1–1.6 s round trip, 150 ms more on the way out than back on the slowest ones.
    const clock = new ClockEstimator();
    for (let i = 0; i < 13; i++) exchange(clock, i * 250, 1000, 500 + i * 50, 500);
    assert.equal(clock.locked, false);
    exchange(clock, 13 * 250, 1000, 500, 500);
    assert.equal(clock.locked, true);
    // The two quickest (1000 ms) lead; the estimate is within half of them.
    assert.equal(clock.minRttMs, 1000);
    assert.ok(Math.abs(clock.offsetAt(0) - 1000) <= clock.uncertaintyMs, `${clock.offsetAt(0)}`);
    assert.equal(syncWords(clock.uncertaintyMs), "In sync ±500 ms");
  });

  test("locks once one of five exchanges was quick, or on fourteen slow ones; trusts the quickest", () => {
    const slow = new ClockEstimator();
    for (let i = 0; i < 13; i++) exchange(slow, i * 25, 1000, 4, 4);
    assert.equal(slow.locked, false, "13 exchanges with 4 ms of doubt");
    exchange(slow, 400, 1000, 4, 4);
    assert.equal(slow.locked, true);

    const clock = new ClockEstimator();
    // Slow exchanges that were slow one way only lie about the offset by half the excess.
    for (let i = 0; i < 12; i++) exchange(clock, i * 25, 1000, 30, 1);
    assert.equal(clock.locked, false);
    // One quick exchange is worth more than all of them: the slow ones no longer count.
    exchange(clock, 400, 1000, 0.2, 0.2);
    assert.equal(clock.locked, true);
    assert.ok(Math.abs(clock.toRelay(500) - 1500) < 0.05, `${clock.toRelay(500)}`);
    assert.ok(clock.uncertaintyMs <= 0.3);
  });

  test("learns a 100 ppm drift from the page's bursts and maps both ways", () => {
    const clock = new ClockEstimator();
    let seed = 1;
    const noise = () => ((seed = (seed * 16807) % 2147483647) / 2147483647) * 3;
    // Four PINGs every 5 s, as the page sends them, for two minutes.
    for (let at = 0; at <= 120000; at += 5000) {
      for (let i = 0; i < 4; i++) exchange(clock, at + i * 25, 5000 + at * 100e-6, 0.2 + noise(), 0.2 + noise());
    }
    assert.ok(Math.abs(clock.driftPpm - 100) < 10, `drift ${clock.driftPpm}`);
    const relay = clock.toRelay(121000);
    assert.ok(Math.abs(relay - (121000 + 5000 + 12.1)) < 1, `${relay}`);
    assert.ok(Math.abs(clock.toLocal(relay) - 121000) < 1e-6);
  });
});

describe("scheduling", () => {
  const chunk = (sequence, framePosition = sequence * 960) => ({
    sequence,
    framePosition,
    sampleRate: 48000,
    channels: 2,
    frameCount: 960,
  });

  test("chunks follow each other sample for sample; gaps stay silent", () => {
    const s = new Scheduler();
    assert.deepEqual(s.plan(chunk(0), 10, 9), { play: true, when: 10, playbackRate: 1, resynced: false });
    assert.equal(s.plan(chunk(1), 10.02, 9).when, 10.02);
    // Chunks 2 and 3 were skipped by the host: chunk 4 starts 40 ms after chunk 1 ends.
    assert.ok(Math.abs(s.plan(chunk(4), 10.08, 9).when - 10.08) < 1e-9);
  });

  test("a repeated or older chunk is never played", () => {
    const s = new Scheduler();
    s.plan(chunk(5), 10, 9);
    for (const seq of [5, 4, 0]) {
      assert.deepEqual(s.plan(chunk(seq), 10, 9), { play: false, reason: "duplicate" });
    }
    assert.equal(s.stats.duplicates, 3);
  });

  test("a late chunk is dropped and the next one still lands on its time", () => {
    const s = new Scheduler();
    s.plan(chunk(0), 10, 9);
    assert.deepEqual(s.plan(chunk(1), 10.02, 10.5), { play: false, reason: "late" });
    assert.equal(s.plan(chunk(2), 10.04, 9).when, 10.04);
  });

  test("errors: small ones are worked off by rate, large ones restart at the stamp", () => {
    const cases = [
      // [error of each later stamp against the schedule (s), expectation]
      { offset: 0.001, resyncs: 0, maxRate: 1, settlesWithin: 0.0011 },
      { offset: -0.004, resyncs: 0, maxRate: 1, settlesWithin: 0.0016 },
      { offset: 0.004, resyncs: 0, maxRate: 1.0051, settlesWithin: 0.0016 },
      { offset: 0.03, resyncs: 1, maxRate: 1, settlesWithin: 1e-9 },
    ];
    for (const { offset, resyncs, maxRate, settlesWithin } of cases) {
      const s = new Scheduler();
      s.plan(chunk(0), 10, 9);
      let rateSeen = 1;
      let last;
      for (let i = 1; i < 200; i++) {
        // From chunk 1 on the stamps say the sound should come `offset` earlier than planned.
        last = s.plan(chunk(i), 10 + i * 0.02 - offset, 9);
        rateSeen = Math.max(rateSeen, last.playbackRate);
        assert.ok(last.playbackRate <= 1.0051 && last.playbackRate >= 0.9949, `rate ${last.playbackRate}`);
      }
      const target = 10 + 199 * 0.02 - offset;
      assert.equal(s.stats.resyncs, resyncs, `offset ${offset}`);
      assert.ok(Math.abs(last.when - target) <= settlesWithin, `offset ${offset}: left ${last.when - target}`);
      assert.ok(rateSeen <= maxRate, `offset ${offset}: rate ${rateSeen}`);
    }
  });

  test("a new sample rate or channel count starts afresh at the stamp", () => {
    const s = new Scheduler();
    s.plan(chunk(0), 10, 9);
    const mono = { ...chunk(1), channels: 1 };
    assert.deepEqual(s.plan(mono, 10.5, 9), { play: true, when: 10.5, playbackRate: 1, resynced: true });
  });
});

describe("the player's queue", () => {
  // A context that only keeps what is started on it, and a relay clock that is the page's.
  const fixture = () => {
    const context = {
      currentTime: 0,
      baseLatency: 0,
      createBuffer: () => ({ copyToChannel() {} }),
      createBufferSource: () => ({
        playbackRate: { value: 1 },
        connect() {},
        disconnect() {},
        start(when) {
          this.when = when;
        },
        stop() {
          this.stopped = true;
        },
      }),
    };
    const clock = { locked: true, uncertaintyMs: 0, toLocal: (relayMs) => relayMs };
    const player = new Player(context, {}, clock, () => 0);
    // The output's page → context offset (s), moved by the test.
    const output = { offset: 0 };
    player.outputClock = { read() {}, doubtMs: 0, settling: false, toContext: (ms) => ms / 1000 + output.offset };
    const frame = (sequence) => ({
      sequence,
      framePosition: sequence * 960,
      sampleRate: 48000,
      channels: 2,
      frameCount: 960,
      playAtMs: 1000 + sequence * 20,
      samples: [new Float32Array(960), new Float32Array(960)],
    });
    const heardOff = () =>
      player.queued.map((q) => Math.abs(q.when - player.contextTimeOf(q.frame.playAtMs)) * 1000);
    return { player, output, frame, heardOff, context };
  };

  test("an output that slips in steps each below the re-plan bound is followed once they add up", () => {
    const cases = [
      // [step of the output per chunk (ms), steps]: the first two each stay below the bound.
      { stepMs: 1.5, steps: 8 },
      { stepMs: -2, steps: 6 },
      { stepMs: 12, steps: 1 },
    ];
    for (const { stepMs, steps } of cases) {
      const { player, output, frame, heardOff } = fixture();
      for (let sequence = 0; sequence < 20; sequence++) player.accept(frame(sequence));
      for (let i = 0; i < steps; i++) {
        output.offset += stepMs / 1000;
        player.accept(frame(20 + i));
      }
      // Everything queued (the chunks the slip caught waiting too) is heard within the bound
      // of where the output now puts it, not worked off at 0.1 ms per chunk.
      const worst = Math.max(...heardOff());
      assert.ok(worst <= replanSeconds * 1000 + 1e-6, `${stepMs} ms × ${steps}: a queued chunk is ${worst.toFixed(2)} ms off`);
    }
  });
  test("a chunk about to start keeps its time when the schedule moves a little before it", () => {
    const cases = [
      // [move of the output (ms), whether chunk 0 still plays]: 3 ms off beats 20 ms of silence;
      // 8 ms off is out of sync, so it is dropped.
      { moveMs: -3, plays: true },
      { moveMs: -8, plays: false },
    ];
    for (const { moveMs, plays } of cases) {
      const { player, output, frame, context } = fixture();
      for (let sequence = 0; sequence < 10; sequence++) player.accept(frame(sequence));
      const first = player.queued[0];
      // Chunk 0 (at 1.000 s) is 1 ms past the earliest start the context still allows.
      context.currentTime = 0.979;
      output.offset += moveMs / 1000;
      player.accept(frame(10));
      assert.equal(player.queued.includes(first) && !first.source.stopped, plays, `moved ${moveMs} ms`);
      // Whatever became of it, the chunks after it follow the output's new time.
      const second = player.queued.find((q) => q.frame.sequence === 1);
      assert.ok(Math.abs(second.when - player.contextTimeOf(second.frame.playAtMs)) < 1e-6, `moved ${moveMs} ms`);
    }
  });
});

describe("output clock", () => {
  test("only believable output timestamps are used", () => {
    const cases = [
      [{ contextTime: 1, performanceTime: 1000 }, 1.1, 1000, true],
      [{ contextTime: 0, performanceTime: 0 }, 0.1, 50, false], // before the first callback
      [{ contextTime: 1.2, performanceTime: 1000 }, 1.1, 1000, false], // ahead of rendering
      [{ contextTime: 1, performanceTime: 1000 }, 3.5, 1000, false], // seconds behind it
      [{ contextTime: 1, performanceTime: 1000 }, 1.1, 2500, false], // stale
      [{ contextTime: NaN, performanceTime: 1000 }, 1.1, 1000, false],
      [undefined, 1.1, 1000, false],
    ];
    for (const [stamp, currentTime, now, ok] of cases) {
      assert.equal(OutputClock.isPlausible(stamp, currentTime, now), ok, JSON.stringify(stamp));
    }
  });

  test("maps through the output timestamps, else through currentTime less the latencies", () => {
    let nowMs = 5000;
    const context = {
      currentTime: 2.1,
      outputLatency: 0.07,
      baseLatency: 0.02,
      stamp: { contextTime: 2.0, performanceTime: 4990 },
      getOutputTimestamp() {
        return this.stamp;
      },
    };
    const clock = new OutputClock(context, () => nowMs);
    // Each audio callback gives a new pair; the same pair read twice counts once.
    for (const jitter of [0, 1e-7, 2e-7, 2e-7]) {
      context.stamp = { contextTime: 2.0 + jitter, performanceTime: 4990 };
      clock.read();
    }
    assert.equal(clock.readings.length, 3);
    assert.ok(clock.usesOutputTimestamp);
    assert.ok(Math.abs(clock.toContext(5100) - 2.11) < 1e-6);

    const fallback = new OutputClock({ currentTime: 2.1, outputLatency: 0.07, baseLatency: 0.02 }, () => nowMs);
    assert.equal(fallback.usesOutputTimestamp, false);
    assert.ok(Math.abs(fallback.toContext(5100) - (2.1 + 0.1 - 0.09)) < 1e-9);
  });

  // Output timestamps as a sound server gives them, one reading per 20 ms chunk: context time t
  // is claimed to be heard at page time 1000 t + 1000 + reading(ms). What the mapping must do
  // with each run of readings, measured against the claim it should settle on (`truthMs`).
  describe("through a sound server", () => {
    const everyMs = 20;
    /// A repeatable jitter in [-1, 1).
    const jitter = (i) => ((Math.sin(i * 12.9898) * 43758.5453) % 1 + 1) % 1 * 2 - 1;
    function run(readingMs, seconds) {
      let nowMs = 0;
      const context = {
        outputLatency: 0,
        baseLatency: 0,
        currentTime: 0,
        reading: 0,
        getOutputTimestamp() {
          const contextTime = this.currentTime - 0.06;
          return { contextTime, performanceTime: contextTime * 1000 + 1000 + this.reading };
        },
      };
      const clock = new OutputClock(context, () => nowMs);
      const trace = [];
      for (let i = 0; i * everyMs < seconds * 1000; i++) {
        const atMs = i * everyMs;
        nowMs = 1100 + atMs;
        context.currentTime = (nowMs - 1000) / 1000 + 0.03;
        context.reading = readingMs(atMs, i);
        clock.read();
        // The reading the mapping stands on, in the readings' own terms (ms).
        const usedMs = -(clock.toContext(0) + 1) * 1000;
        trace.push({ atMs, readingMs: context.reading, usedMs, settling: clock.settling, doubtMs: clock.doubtMs });
      }
      return trace;
    }
    const during = (trace, fromS, toS) => trace.filter((p) => p.atMs >= fromS * 1000 && p.atMs < toS * 1000);
    const worst = (points, truthMs) => Math.max(...points.map((p) => Math.abs(p.usedMs - truthMs)));
    /// The largest move of the mapping from one reading to the next (ms).
    const largestMove = (points) => Math.max(...points.slice(1).map((p, i) => Math.abs(p.usedMs - points[i].usedMs)));

    const cases = [
      {
        name: "a steady output with 0.3 ms of callback jitter",
        reading: (atMs, i) => 25 + 0.3 * jitter(i),
        seconds: 6,
        truthMs: 25,
        check(trace) {
          assert.ok(worst(during(trace, 0.2, 6), 25) < 0.3);
          // Its first readings are not believed settled however well they agree; then no doubt.
          assert.ok(during(trace, 0, 1).every((p) => p.settling), "claimed settled from its first readings");
          assert.ok(during(trace, 2, 6).every((p) => p.doubtMs === 0));
          assert.deepEqual(during(trace, 2, 6).filter((p) => p.settling).map((p) => p.atMs), []);
        },
      },
      {
        name: "single readings far off (a late callback, a stale pair) now and then",
        reading: (atMs, i) => 25 + 0.3 * jitter(i) + (i % 37 === 0 ? 40 : i % 53 === 0 ? -30 : 0),
        seconds: 6,
        truthMs: 25,
        check(trace) {
          assert.ok(worst(during(trace, 0.5, 6), 25) < 0.5, `moved by ${worst(during(trace, 0.5, 6), 25).toFixed(2)} ms`);
          assert.deepEqual(during(trace, 2, 6).filter((p) => p.settling).map((p) => p.atMs), [], "outliers kept it settling");
        },
      },
      {
        // The first ten seconds of Chromium through pipewire-pulse: −38 ms rising to +42 ms by
        // 4 s and back to 25 by 10 s, each reading ±5 ms about that, then steady.
        name: "a start that wanders by 80 ms over ten seconds, then holds",
        reading: (atMs, i) => {
          const s = atMs / 1000;
          const wander = s < 4 ? -38 + 20 * s : s < 10 ? 42 - (17 / 6) * (s - 4) : 25;
          return wander + (s < 10 ? 5 : 0.3) * jitter(i);
        },
        seconds: 16,
        truthMs: 25,
        check(trace) {
          // Not jumping with each reading: the readings jump by up to 10 ms, the mapping by a
          // fraction of a ms.
          const wandering = during(trace, 0.5, 10);
          assert.ok(largestMove(wandering) < 1.5, `moved by ${largestMove(wandering).toFixed(2)} ms in one reading`);
          // Says it is settling, with a doubt as wide as the wander it sees, until it holds.
          assert.ok(wandering.every((p) => p.settling), "claimed settled while the readings wandered");
          assert.ok(during(trace, 2, 9).every((p) => p.doubtMs >= 3), "doubt narrower than the wander");
          // Two and a half seconds after the readings hold: on them, and settled.
          assert.ok(worst(during(trace, 12.5, 16), 25) < 0.5, `off by ${worst(during(trace, 12.5, 16), 25).toFixed(2)} ms`);
          assert.deepEqual(during(trace, 12.5, 16).filter((p) => p.settling).map((p) => p.atMs), []);
        },
      },
      {
        // An underrun: the output moves 20 ms later and stays there.
        name: "a step that stays is followed within a tenth of a second",
        reading: (atMs, i) => (atMs < 3000 ? 25 : 45) + 0.3 * jitter(i),
        seconds: 6,
        truthMs: 45,
        check(trace) {
          assert.ok(worst(during(trace, 2, 3), 25) < 0.3);
          assert.ok(worst(during(trace, 3.12, 6), 45) < 0.5, `off by ${worst(during(trace, 3.12, 6), 45).toFixed(2)} ms`);
          assert.deepEqual(during(trace, 5, 6).filter((p) => p.settling).map((p) => p.atMs), []);
        },
      },
      {
        // Three late callbacks in a row are not a step: they disagree with what follows.
        name: "a short burst of late readings does not move it",
        reading: (atMs, i) => 25 + 0.3 * jitter(i) + (i >= 150 && i < 153 ? 20 : 0),
        seconds: 5,
        truthMs: 25,
        check(trace) {
          assert.ok(worst(during(trace, 0.2, 5), 25) < 0.3, `moved by ${worst(during(trace, 0.2, 5), 25).toFixed(2)} ms`);
        },
      },
    ];
    for (const { name, reading, seconds, check } of cases) {
      test(name, () => check(run(reading, seconds)));
    }
  });

  test("pairs made of a currentTime that moves once per callback (Firefox) follow the freshest", () => {
    // A callback every 512 frames at 48 kHz; currentTime is that of the last one, read at any
    // moment of the period, with a page clock rounded to 1 ms. Context time t renders at page
    // time 1000 + t, and the pairs say so less their staleness.
    const period = 512 / 48000;
    const latency = 0.017;
    const context = {
      outputLatency: latency,
      baseLatency: 0,
      currentTime: 0,
      getOutputTimestamp() {
        return { contextTime: this.currentTime - latency, performanceTime: nowMs - latency * 1000 };
      },
    };
    let nowMs = 0;
    let lateMs = 0;
    const clock = new OutputClock(context, () => nowMs);
    const at = (pageMs) => {
      nowMs = Math.floor(pageMs);
      context.currentTime = Math.floor((pageMs - 1000 - lateMs) / 1000 / period) * period;
      clock.read();
    };
    const errors = [];
    for (let i = 0; i < 200; i++) {
      at(3000 + i * 20 + (i * 7.3) % 20);
      if (i >= 16) errors.push(Math.abs(clock.toContext(nowMs) - (nowMs - 1000 - lateMs) / 1000));
    }
    assert.ok(clock.derived);
    // Stale by a callback at most, plus the page clock's rounding.
    assert.ok(Math.max(...errors) < 0.0015, `off by up to ${(Math.max(...errors) * 1000).toFixed(2)} ms`);
    // The output falls 50 ms behind (an underrun): followed within the 16 readings kept.
    lateMs = 50;
    for (let i = 0; i < 16; i++) at(8000 + i * 20);
    assert.ok(Math.abs(clock.toContext(nowMs) - (nowMs - 1050) / 1000) < 0.0015);
  });
});

describe("codes and words", () => {
  test("room codes are cleaned and shown as people type them", () => {
    const cases = [
      [" abc-123 ", "ABC123", "ABC-123"],
      ["ab c1 23 45", "ABC12345", "ABC12345"],
      ["A\u0308BC", "BC", "BC"],
      ["stra\u00dfe", "STRASSE", "STRASSE"],
      ["\u00dfab12", "SSAB12", "SSA-B12"],
      ["ab1", "AB1", "AB1"],
      ["", "", ""],
      [null, "", ""],
    ];
    for (const [text, clean, display] of cases) {
      assert.equal(cleanRoomCode(text), clean, String(text));
      assert.equal(displayRoomCode(text), display, String(text));
    }
    assert.equal(roomCodeFromQuery("?code=abc-123"), "ABC123");
    assert.equal(roomCodeFromQuery("?code=ab1"), "");
    assert.equal(roomCodeFromQuery("?code=abc-1234"), "");
    assert.equal(roomCodeFromQuery(""), "");
  });

  test("each way a room ends has its own words, and unknown ones a general line", () => {
    const cases = [
      ["host-ended", "The host stopped sharing."],
      ["host-lost", "The host’s connection dropped and didn’t come back."],
      ["room-idle", "The room closed after a long time without sound or listeners."],
      ["room-max-lifetime", "The room reached its time limit and closed."],
      ["room-gone", "The relay no longer has this room."],
      ["unknown", "The relay closed the room."],
      ["<b>bold</b>", "The relay closed the room."],
    ];
    for (const [reason, words] of cases) assert.equal(endedReasonWords(reason), words);
    const audioCases = [
      [{ codec: "opus", bitrate: 128000 }, "Opus 128 kbit/s"],
      [{ codec: "opus", bitrate: 64000 }, "Opus 64 kbit/s"],
      [{ codec: "pcm" }, "Uncompressed"],
      [null, "Uncompressed"],
    ];
    for (const [audio, words] of audioCases) assert.equal(audioWords(audio), words);
    const syncCases = [
      // [error ms, dropped as late in the window ms, output settling, words]
      [0.2, 0, false, "In sync ±1 ms"],
      [2.01, 0, false, "In sync ±3 ms"],
      [NaN, 0, false, "Syncing…"],
      [17.2, 0, true, "Settling on your audio output’s timing… ±18 ms"],
      [NaN, 0, true, "Syncing…"],
      [0.2, 20, true, "Catching up… 20 ms of sound arrived too late to play."],
      [NaN, 1240, false, "Catching up… 1240 ms of sound arrived too late to play."],
      [0.2, 1250, false, "Your connection is too slow for this room: much of the sound arrives too late to play."],
    ];
    for (const [errorMs, droppedMs, settling, words] of syncCases) {
      assert.equal(syncWords(errorMs, droppedMs, 5000, settling), words, `${errorMs} ms, ${droppedMs} ms dropped`);
    }
  });

  test("the output delay is shown signed and only a value the control can show is taken back", () => {
    const cases = [
      // [remembered text, delay, shown]
      ["25", 25, "+25 ms"],
      ["-40", -40, "−40 ms"],
      ["0", 0, "0 ms"],
      ["300", 300, "+300 ms"],
      ["-300", -300, "−300 ms"],
      ["305", 0, "0 ms"], // beyond the control
      ["12", 0, "0 ms"], // between its steps
      ["1e2", 0, "0 ms"],
      ["", 0, "0 ms"],
      [null, 0, "0 ms"],
    ];
    for (const [text, ms, shown] of cases) {
      assert.equal(parseOutputDelay(text), ms, String(text));
      assert.equal(outputDelayWords(parseOutputDelay(text)), shown, String(text));
    }
  });

  test("a lost link says why, when the relay or the browser tells, while it tries again", () => {
    // The browser's WebSocket as far as the session uses it: the test opens, answers and ends
    // the link itself.
    const sockets = [];
    class StandInSocket {
      constructor(url) {
        this.url = url;
        this.readyState = 0;
        sockets.push(this);
      }
      send() {}
      close() {}
    }
    const timers = { setTimeout: () => 0, clearTimeout: () => {} };
    const heldBack = (retryAfterMs) =>
      JSON.stringify({ v: 1, type: "ERROR", payload: { code: "TOO_MANY_ATTEMPTS", retryAfterMs } });
    const cases = [
      // What the link saw: opened or not, then maybe a message, then its close code.
      { opened: true, closeCode: 4013, name: "lost", words: "Your connection is too slow for this room. Trying again in 1 s…" },
      { opened: true, closeCode: 1006, name: "lost", words: "Trying again in 1 s…" },
      { opened: true, closeCode: 4999, name: "lost", words: "Trying again in 1 s…" },
      // A refused upgrade (a page from an origin the relay does not allow) or a relay that is down.
      { opened: false, closeCode: 1006, name: "lost", words: "Can’t reach the relay. Trying again in 1 s…" },
      { opened: true, message: heldBack(4000), closeCode: 1013, name: "tooManyAttempts", retryInMs: 4200, words: "Trying again in 4 s…" },
      { opened: true, message: heldBack(125000), closeCode: 1013, name: "tooManyAttempts", retryInMs: 131250, words: "Trying again in 3 min…" },
      // A wait no relay asks for is not believed, nor one that is not a number.
      { opened: true, message: heldBack(1e12), closeCode: 1013, name: "tooManyAttempts", retryInMs: 3780000, words: "Trying again in 63 min…" },
      { opened: true, message: heldBack("soon"), closeCode: 1013, name: "tooManyAttempts", retryInMs: 63000, words: "Trying again in 63 s…" },
    ];
    for (const { opened, message, closeCode, name, retryInMs, words } of cases) {
      const what = `${opened ? "opened" : "never opened"}, ${message ?? "no message"}, ${closeCode}`;
      const session = new ListenSession({
        url: "ws://relay/listen",
        code: "ABC123",
        WebSocketImpl: StandInSocket,
        now: () => 0,
        timers,
        random: () => 0.5,
      });
      const states = [];
      session.onState = (state) => states.push(state);
      session.start();
      const socket = sockets.at(-1);
      if (opened) {
        socket.readyState = 1;
        socket.onopen();
      }
      if (message) socket.onmessage({ data: message });
      socket.readyState = 3;
      socket.onclose({ code: closeCode, reason: "" });
      const lost = states.at(-1);
      assert.equal(lost.name, name, what);
      if (retryInMs !== undefined) assert.equal(lost.retryInMs, retryInMs, what);
      assert.equal(retryWords(lost.retryInMs, lost.why), words, what);
    }
    assert.equal(retryWords(8000, "__proto__"), "Trying again in 8 s…");
  });

  test("retries back off from about 1 s to about 15 s", () => {
    const cases = [
      [0, 0, 800],
      [0, 1, 1200],
      [1, 0.5, 2000],
      [3, 0.5, 8000],
      [4, 0.5, 15000],
      [20, 1, 18000],
    ];
    for (const [attempt, random, delay] of cases) assert.equal(retryDelayMs(attempt, () => random), delay);
    // A relay that cannot reach the room now is asked again within a few seconds.
    assert.equal(retryDelayMs(1, () => 0.5, 4000), 2000);
    assert.equal(retryDelayMs(6, () => 1, 4000), 4800);
  });
});
