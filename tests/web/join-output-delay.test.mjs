// The listener's output delay: what a Bluetooth headset or a sound system adds past the
// browser's sight. Set on the join page, it moves every marker at the page's output by that
// much (earlier for a later output), and the browser remembers it across a reload.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { artifactsDir } from "./support/browser.mjs";
import { markerHeight, markerHeightTolerance } from "./support/feeder.mjs";
import { listeningPage } from "./support/pages.mjs";
import { heardAtPageMs, outputSlips, readTap, relayAt, spread, waitForState } from "./support/tap.mjs";

const toleranceMs = 5;

/// Markers heard at page times in [fromMs, toMs), each matched to the chunk whose play-at is
/// `delayMs` after it (where the page should have put it) and judged there: errorMs is heard
/// minus play-at. A page that ignored the delay is heard at another chunk's time, with that
/// chunk's height, which the match shows. Markers rendered while the browser's output slipped
/// (an underrun of a busy machine) are left out, as the timing test leaves them out.
async function heardWithDelay(page, sent, delayMs, fromMs, toMs) {
  const report = await readTap(page);
  // The raw figures stay for whoever looks into a failure.
  fs.writeFileSync(path.join(artifactsDir(), `join-output-delay-${delayMs}.json`), JSON.stringify({ sent, ...report }));
  const byPlayAt = [...sent].sort((a, b) => a.playAtMs - b.playAtMs);
  const slips = outputSlips(report.stamps);
  const inSlip = (contextTime) => slips.some((s) => contextTime > s.contextTime - 0.1 && contextTime < s.contextTime + 0.5);
  return report.detections
    .filter((d) => !inSlip(d.contextTime))
    .map((d) => ({ d, pageMs: heardAtPageMs(d.contextTime, report.stamps) }))
    .filter(({ pageMs }) => pageMs >= fromMs && pageMs < toMs)
    .map(({ d, pageMs }) => {
      const heardRelayMs = relayAt(pageMs, report.pings);
      const due = heardRelayMs + delayMs;
      const chunk = byPlayAt.reduce((a, b) => (Math.abs(b.playAtMs - due) < Math.abs(a.playAtMs - due) ? b : a));
      return {
        sequence: chunk.sequence,
        errorMs: heardRelayMs - chunk.playAtMs,
        heightOk: Math.abs(d.height - markerHeight(chunk.sequence)) < markerHeightTolerance.opus,
      };
    });
}

/// Markers judged from page time `fromMs` on (see heardWithDelay), listening at least `forMs`
/// and then on until `minimum` are judged: a busy machine's output slips leave some out, and
/// the page is then given the time to be heard, up to `maxMs`.
async function listenAndJudge(page, sent, delayMs, fromMs, { forMs, minimum = 80, maxMs = 15000 }) {
  const startedMs = await page.evaluate(() => performance.now());
  await sleep(forMs);
  for (;;) {
    const untilMs = await page.evaluate(() => performance.now());
    const heard = await heardWithDelay(page, sent, delayMs, fromMs, untilMs);
    if (heard.length >= minimum || untilMs - startedMs > maxMs) return heard;
    await sleep(500);
  }
}

/// Moves the page's output delay control with the keyboard, as a person would.
async function setDelay(page, fromMs, toMs) {
  await page.focus("#output-delay");
  const key = toMs > fromMs ? "ArrowRight" : "ArrowLeft";
  for (let ms = fromMs; ms !== toMs; ms += toMs > fromMs ? 5 : -5) await page.keyboard.press(key);
  return page.evaluate(() => performance.now());
}

function assertShifted(heard, delayMs, what) {
  assert.ok(heard.length >= 80, `${what}: ${heard.length} markers heard`);
  const off = heard.filter((m) => !m.heightOk || Math.abs(m.errorMs + delayMs) > toleranceMs);
  assert.deepEqual(
    off.slice(0, 10).map((m) => ({ sequence: m.sequence, errorMs: +m.errorMs.toFixed(2), heightOk: m.heightOk })),
    [],
    `${what}: markers not ${delayMs} ms ahead of play-at`,
  );
  return spread(heard.map((m) => m.errorMs + delayMs));
}

test("the output delay moves the sound by that much and is remembered across a reload", async (t) => {
  const { page, feeder, browser } = await listeningPage(t);
  assert.equal(await page.textContent("#output-delay-value"), "0 ms");
  const startedAt = await page.evaluate(() => performance.now());
  assertShifted(
    await listenAndJudge(page, feeder.sent, 0, startedAt + 1000, { forMs: 3000 }),
    0,
    "with no delay",
  );

  // A later output (+100 ms): everything is played 100 ms sooner.
  const laterAt = await setDelay(page, 0, 100);
  assert.equal(await page.textContent("#output-delay-value"), "+100 ms");
  const later = assertShifted(
    await listenAndJudge(page, feeder.sent, 100, laterAt + 1000, { forMs: 3500 }),
    100,
    "+100 ms",
  );

  // An earlier one (−60 ms): 60 ms later than play-at.
  const earlierAt = await setDelay(page, 100, -60);
  assert.equal(await page.textContent("#output-delay-value"), "−60 ms");
  const earlier = assertShifted(
    await listenAndJudge(page, feeder.sent, -60, earlierAt + 1000, { forMs: 3500 }),
    -60,
    "−60 ms",
  );

  // The browser keeps it: after a reload the control shows it and the page plays by it.
  await page.reload();
  assert.equal(await page.inputValue("#output-delay"), "-60");
  assert.equal(await page.textContent("#output-delay-value"), "−60 ms");
  await page.click("#listen");
  await waitForState(page, "listening");
  const listeningAt = await page.evaluate(() => performance.now());
  const reloaded = assertShifted(
    await listenAndJudge(page, feeder.sent, -60, listeningAt + 1500, { forMs: 4000 }),
    -60,
    "−60 ms after a reload",
  );
  assert.deepEqual(browser.consoleErrors, []);
  t.diagnostic(
    `|error − delay| median/max: +100 ms ${later.median.toFixed(2)}/${later.max.toFixed(2)} ms, ` +
      `−60 ms ${earlier.median.toFixed(2)}/${earlier.max.toFixed(2)} ms, ` +
      `after reload ${reloaded.median.toFixed(2)}/${reloaded.max.toFixed(2)} ms`,
  );
});
