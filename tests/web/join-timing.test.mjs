// The join page plays each chunk when the relay clock reads its play-at time: a test host
// streams marked chunks through a real velmora-relay, the page plays them in headless
// chromium and Firefox, and a tap on the page's output says when each marker came out.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { artifactsDir, browsers } from "./support/browser.mjs";
import { markerHeight, markerHeightTolerance } from "./support/feeder.mjs";
import { listeningPage } from "./support/pages.mjs";
import {
  heardAtPageMs,
  judgeMarkers,
  median,
  readTap,
  relayAt,
  spread,
} from "./support/tap.mjs";

const listenSeconds = Number(process.env.VELMORA_SYNC_SECONDS || 35);
const toleranceMs = 5;

// The page asks for Opus where the browser decodes it (on 127.0.0.1, a secure context, both
// browsers do) and for PCM elsewhere: a browser without WebCodecs is played here by
// hiding AudioDecoder before the page's scripts run. Both are judged alike.
const codecs = [
  {
    name: "Opus",
    detail: "Opus 128 kbit/s",
    initScript: undefined,
    heightTolerance: markerHeightTolerance.opus,
    artifact: "join-timing-opus",
  },
  {
    name: "PCM",
    detail: "Uncompressed",
    initScript: "delete globalThis.AudioDecoder;",
    heightTolerance: markerHeightTolerance.pcm,
    artifact: "join-timing-pcm",
  },
];

for (const browserName of browsers) describe(`timing in ${browserName}`, () => {
for (const codec of codecs) {
  test(`${codec.name}: every chunk is heard once, in order, within ±5 ms of its play-at time`, async (t) => {
    const { browser, page, feeder } = await listeningPage(t, { browser: browserName, initScript: codec.initScript });
    assert.equal(await page.textContent("#detail"), codec.detail);
    // Every 50th chunk arrives twice from here on; the page must play it once.
    feeder.duplicateEvery = 50;

    await sleep((listenSeconds * 1000) / 2);
    // The host freezes for longer than its lead: what it sends late must be dropped, and what
    // follows must land on its own time again.
    feeder.stall(400);
    await sleep((listenSeconds * 1000) / 2);
    await page.screenshot({ path: path.join(artifactsDir(), `${codec.artifact}-${browserName}.png`) });
    feeder.stopStreaming();
    await sleep(800);

    const report = await readTap(page);
    const { heard, slips, inSlip, judged, offTime } = judgeMarkers(report, feeder.sent, {
      heightOf: markerHeight,
      heightTolerance: codec.heightTolerance,
      toleranceMs,
    });
    assert.ok(heard.length > 0, "the tap heard nothing");
    // The raw figures stay for whoever looks into a failure.
    fs.writeFileSync(
      path.join(artifactsDir(), `${codec.artifact}-${browserName}-markers.json`),
      JSON.stringify({ heard, sent: feeder.sent, ...report }, null, 1),
    );

    assert.deepEqual(
      offTime.slice(0, 10).map((m) => ({ sequence: m.sequence, errorMs: +m.errorMs.toFixed(2), height: +m.height.toFixed(3) })),
      [],
      "markers heard off their chunk's time or with another chunk's height",
    );

    const sequences = judged.map((m) => m.sequence);
    const outOfOrder = sequences.filter((s, i) => i > 0 && s <= sequences[i - 1]);
    assert.deepEqual(outOfOrder, [], "chunks heard twice or out of order");

    const firstMs = judged[0].heardRelayMs;
    const lastMs = judged[judged.length - 1].heardRelayMs;
    const decisionOf = new Map(report.decisions.map((d) => [d.sequence, d]));
    const playedInSlip = (chunk) => inSlip(decisionOf.get(chunk.sequence)?.target ?? -1);
    // A page whose thread froze between planning a chunk and starting it has started it too
    // late to be heard (Web Audio skips the part of a buffer whose time has passed): the
    // machine's doing, counted apart.
    const startedTooLate = (chunk) => {
      const d = decisionOf.get(chunk.sequence);
      if (!d?.play) return false;
      // The context time being rendered at page time `at`: heard time, plus the output delay.
      const offsetMs = heardAtPageMs(d.when, report.stamps) - d.when * 1000;
      return (d.at - offsetMs + outputDelayMs) / 1000 > d.when - 0.005;
    };
    let frozen = 0;
    // 35 s of listening by default: at least 30 s of it judged.
    assert.ok(lastMs - firstMs >= (listenSeconds - 5) * 1000, `heard over ${((lastMs - firstMs) / 1000).toFixed(1)} s only`);

    // What reached the page early enough must be heard: early enough is the browser's own
    // output delay and the page's start margin, plus a little. What the host sent after its
    // time must not be heard.
    const outputDelayMs = median(report.stamps.filter((s) => s.contextTime > 0).map((s) => (s.currentTime - s.contextTime) * 1000));
    const neededLeadMs = outputDelayMs + 100;
    // A chunk is in the page's hands when its sound is: as it arrives for PCM, once the
    // browser's decoder gave it back for Opus (tens of ms, more on a busy machine; its figures
    // are reported). The schedule is judged from then on.
    const firstPlanAt = new Map();
    for (const d of report.decisions) if (!firstPlanAt.has(d.sequence)) firstPlanAt.set(d.sequence, d.at);
    const inHandAt = (a) => Math.max(a.at, firstPlanAt.get(a.sequence) ?? a.at);
    const inHand = spread(report.arrivals.map((a) => inHandAt(a) - a.at));
    const arrivedAt = new Map(report.arrivals.map((a) => [a.sequence, relayAt(inHandAt(a), report.pings)]));
    // Around a slip a marker may be matched to a neighbour: "heard at all" counts every marker,
    // "heard when it should not be" only the judged ones.
    const heardSet = new Set(heard.map((m) => m.sequence));
    const judgedSet = new Set(sequences);
    const missing = [];
    const lateButHeard = [];
    let late = 0;
    for (const chunk of feeder.sent) {
      if (chunk.playAtMs < firstMs || chunk.playAtMs > lastMs) continue;
      if (chunk.playAtMs < feeder.clock.toRelay(chunk.sentAt)) {
        late++;
        if (judgedSet.has(chunk.sequence)) lateButHeard.push(chunk.sequence);
      } else if (
        chunk.playAtMs - arrivedAt.get(chunk.sequence) > neededLeadMs &&
        !heardSet.has(chunk.sequence) &&
        !playedInSlip(chunk)
      ) {
        if (startedTooLate(chunk)) frozen++;
        else missing.push(chunk.sequence);
      }
    }
    assert.ok(late > 0, "the stall sent nothing late: it tested nothing");
    assert.deepEqual(lateButHeard, [], "chunks sent after their play-at time were played");
    assert.deepEqual(missing, [], "chunks that arrived in time were not played");
    assert.deepEqual(browser.consoleErrors, []);

    const errors = spread(judged.map((m) => m.errorMs));
    t.diagnostic(
      `${errors.count} markers over ${((lastMs - firstMs) / 1000).toFixed(1)} s: ` +
        `|error| median ${errors.median.toFixed(2)} ms, p99 ${errors.p99.toFixed(2)} ms, ` +
        `max ${errors.max.toFixed(2)} ms; ${late} late chunks dropped; ${frozen} started late by a frozen page; ` +
          `arrival to plan (decoding) median ${inHand.median.toFixed(1)} ms, p99 ${inHand.p99.toFixed(1)} ms, ` +
          `max ${inHand.max.toFixed(1)} ms; ` +
        `${slips.length} output slips (${heard.length - judged.length} markers around them not judged: ` +
        `${slips.map((s) => `${s.stepMs.toFixed(1)} ms`).join(", ")})`,
    );
  });
}
});
