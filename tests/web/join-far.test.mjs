// Listeners far from the relay: the page and its WebSocket reach the relay through a proxy of
// the test's own that delays every byte each way, with jitter (a phone on another continent, a
// satellite link). The clock must lock on such round trips, say how sure it is, and the sound
// must still come out at play-at.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { openBrowser } from "./support/browser.mjs";
import { startDelayProxy } from "./support/delayProxy.mjs";
import { Feeder, markerHeight, markerHeightTolerance } from "./support/feeder.mjs";
import { startRelay } from "./support/relay.mjs";
import { installTap, judgeMarkers, readTap, spread, waitForState } from "./support/tap.mjs";

const toleranceMs = 5;
const listenSeconds = 20;

describe("a listener far from the relay", () => {
  const cases = [
    // The host's usual lead covers a continent away.
    { name: "a 150 ms round trip", oneWayMs: 75, jitterMs: 4, leadMs: 300 },
    // Sound sent a second and a half ahead still arrives in time half a second away.
    { name: "a 1 s round trip", oneWayMs: 500, jitterMs: 4, leadMs: 1500 },
  ];
  for (const { name, oneWayMs, jitterMs, leadMs } of cases) {
    test(`${name}: the clock locks, its doubt is shown, and every marker is heard within ±${toleranceMs} ms of play-at`, async (t) => {
      const cleanups = [];
      t.after(async () => {
        for (const fn of cleanups.reverse()) await fn();
      });
      const relay = await startRelay();
      cleanups.push(() => relay.stop());
      const proxy = await startDelayProxy({ targetPort: relay.port, oneWayMs, jitterMs });
      cleanups.push(() => proxy.close());
      const browser = await openBrowser();
      cleanups.push(() => browser.close());
      const page = await browser.newPage();
      await installTap(page);
      const feeder = new Feeder(relay.wsOrigin, { leadMs });
      cleanups.push(() => feeder.close());
      const code = await feeder.open();
      feeder.startStreaming();

      await page.goto(`${proxy.origin}/join?code=${code}`);
      const listenAt = performance.now();
      await page.click("#listen");
      await waitForState(page, "listening", 30000);
      const lockedAfterMs = performance.now() - listenAt;
      assert.equal(await page.textContent("#detail"), "Opus 128 kbit/s");
      // The doubt of a clock read over a round trip R is up to R/2: a page that claims less far
      // away is guessing. Sound that arrives in time is never dropped, so it is in sync.
      // (The output's first second and a half is "Settling…": the claim is the first "In sync".)
      const sync = await page.waitForFunction(
        () => /^In sync/.test(document.getElementById("sync").textContent) && document.getElementById("sync").textContent,
        null,
        { timeout: 10000 },
      );
      const line = await sync.jsonValue();
      const doubt = /^In sync ±(\d+) ms$/.exec(line);
      assert.ok(doubt, `the sync line says “${line}”`);
      assert.ok(Number(doubt[1]) >= oneWayMs * 0.8, `${name}: the page claims ±${doubt[1]} ms`);

      await sleep(listenSeconds * 1000);
      feeder.stopStreaming();
      await sleep(800 + 2 * oneWayMs);
      const report = await readTap(page);
      // The page takes Opus here (chromium on 127.0.0.1 decodes it).
      const { judged, offTime } = judgeMarkers(report, feeder.sent, {
        heightOf: markerHeight,
        heightTolerance: markerHeightTolerance.opus,
        toleranceMs,
      });
      assert.ok(judged.length >= (listenSeconds - 5) * 50, `${judged.length} markers judged in ${listenSeconds} s`);
      assert.deepEqual(
        offTime.slice(0, 10).map((m) => ({ sequence: m.sequence, errorMs: +m.errorMs.toFixed(2) })),
        [],
        "markers heard off their chunk's time",
      );
      const sequences = judged.map((m) => m.sequence);
      assert.deepEqual(sequences.filter((s, i) => i > 0 && s <= sequences[i - 1]), [], "chunks heard twice or out of order");
      assert.deepEqual(browser.consoleErrors, []);

      const errors = spread(judged.map((m) => m.errorMs));
      t.diagnostic(
        `${name}: listening ${(lockedAfterMs / 1000).toFixed(1)} s after Listen, “${line}”; ${errors.count} markers, ` +
          `|error| median ${errors.median.toFixed(2)} ms, p99 ${errors.p99.toFixed(2)} ms, max ${errors.max.toFixed(2)} ms`,
      );
    });
  }
});
