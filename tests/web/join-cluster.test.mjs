// Relays that share a room keep one clock for it: the test host streams to relay A, the page
// listens through relay B, whose clock runs 100 s ahead of A's (as another machine's would be
// apart). B moves each frame's play-at onto its own clock, the page syncs with B, and each
// marker must still come out when A's play-at said, within ±5 ms.
import assert from "node:assert/strict";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { markerHeight, markerHeightTolerance } from "./support/feeder.mjs";
import { twoRelaysOnABus } from "./support/pages.mjs";
import { installTap, judgeMarkers, readTap, spread, waitForState } from "./support/tap.mjs";

const aheadMs = 100000;
const listenSeconds = 12;
const toleranceMs = 5;

test("a page listening through another relay hears each marker at the owner's play-at time", async (t) => {
  const { relayB, browser, feeder, code } = await twoRelaysOnABus(t, {
    relayBArgs: ["--test-clock-offset-ms", String(aheadMs)],
  });
  const page = await browser.newPage();
  await installTap(page);
  await page.goto(`${relayB.origin}/join?code=${code}`);
  await page.click("#listen");
  await waitForState(page, "listening");
  await sleep(listenSeconds * 1000);
  feeder.stopStreaming();
  await sleep(800);

  const report = await readTap(page);
  // What A stamped, on B's clock: the two relays share this machine's clock, B's set ahead.
  const sentOnB = feeder.sent.map((chunk) => ({ ...chunk, playAtMs: chunk.playAtMs + aheadMs }));
  // The page takes Opus here (chromium on 127.0.0.1 decodes it), encoded by the relay it is on.
  const { slips, judged, offTime } = judgeMarkers(report, sentOnB, {
    heightOf: markerHeight,
    heightTolerance: markerHeightTolerance.opus,
    toleranceMs,
  });
  assert.ok(judged.length >= (listenSeconds - 3) * 40, `only ${judged.length} markers heard in time to judge`);
  assert.deepEqual(
    offTime.slice(0, 10).map((m) => ({ sequence: m.sequence, errorMs: +m.errorMs.toFixed(2) })),
    [],
    "markers heard off the owner's time",
  );
  assert.deepEqual(browser.consoleErrors, []);
  const errors = spread(judged.map((m) => m.errorMs));
  t.diagnostic(
    `${errors.count} markers through the other relay: |error| median ${errors.median.toFixed(2)} ms, ` +
      `p99 ${errors.p99.toFixed(2)} ms, max ${errors.max.toFixed(2)} ms; ${slips.length} output slips`,
  );
});
