// Figures of the join page while it listens, in headless chromium against a real
// velmora-relay and the browser tests' test host (run by hand, not by the tests):
//   node --experimental-websocket bench/web/listen-figures.mjs [--seconds 60] [--pcm]
// The page takes Opus (chromium on 127.0.0.1 decodes it); --pcm hides WebCodecs from it, as a
// browser without them, so it takes PCM. Prints what it plays (its detail line), the sync error against play-at (median, p99, max), the CPU of the page's renderer
// process while listening, and the time from pressing Listen to the first sound.
// What the sync figure covers is said in tests/web/support/tap.mjs.
import { parseArgs } from "node:util";
import { setTimeout as sleep } from "node:timers/promises";

import { openBrowser } from "../../tests/web/support/browser.mjs";
import { Feeder, markerHeight, markerHeightTolerance } from "../../tests/web/support/feeder.mjs";
import { startRelay } from "../../tests/web/support/relay.mjs";
import {
  heardAtPageMs,
  installTap,
  matchMarkers,
  outputSlips,
  readTap,
  spread,
  waitForState,
} from "../../tests/web/support/tap.mjs";

// --cpu-only: no tap in the page (its worklet and timers run in the renderer too), so the CPU
// figure is the page's own; no sync figures then.
const { values } = parseArgs({
  options: {
    seconds: { type: "string", default: "60" },
    "cpu-only": { type: "boolean", default: false },
    pcm: { type: "boolean", default: false },
  },
});
const codec = values.pcm ? "pcm" : "opus";
const seconds = Number(values.seconds);
const cpuOnly = values["cpu-only"];

const relay = await startRelay();
const feeder = new Feeder(relay.wsOrigin, { leadMs: 300 });
const browser = await openBrowser();
try {
  const code = await feeder.open();
  feeder.startStreaming();
  const page = await browser.newPage();
  if (!cpuOnly) await installTap(page);
  if (values.pcm) await page.addInitScript({ content: "delete globalThis.AudioDecoder;" });
  await page.goto(`${relay.origin}/join?code=${code}`);
  const cdp = await browser.context.browser()?.newBrowserCDPSession?.() ?? null;
  await page.click("#listen");
  await waitForState(page, "listening");
  await sleep(2000);

  // The renderer's CPU time from the browser's own process list, over the middle of the run.
  const renderers = async () => {
    if (!cdp) return null;
    const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
    return processInfo.filter((p) => p.type === "renderer").reduce((sum, p) => sum + p.cpuTime, 0);
  };
  const cpuBefore = await renderers();
  const wallBefore = performance.now();
  await sleep(seconds * 1000);
  const cpuAfter = await renderers();
  const wallSeconds = (performance.now() - wallBefore) / 1000;

  if (cpuOnly) {
    console.log(`renderer CPU while listening, no tap: ${(((cpuAfter - cpuBefore) / wallSeconds) * 100).toFixed(1)} % of one core`);
  } else {
    await printFigures(page, cpuBefore, cpuAfter, wallSeconds);
  }
} finally {
  feeder.close();
  await browser.close();
  await relay.stop();
}

async function printFigures(page, cpuBefore, cpuAfter, wallSeconds) {
  const report = await readTap(page);
  const heard = matchMarkers(report, feeder.sent, markerHeight, markerHeightTolerance[codec]);
  console.log(`playing: ${await page.textContent("#detail")}`);
  const slips = outputSlips(report.stamps);
  const errors = spread(heard.map((m) => m.errorMs));
  const inSlip = (c) => slips.some((s) => c > s.contextTime - 0.1 && c < s.contextTime + 0.5);
  const steady = spread(heard.filter((m) => !inSlip(m.contextTime)).map((m) => m.errorMs));
  // The first chunk the page started, at the page time its output timestamps say it was
  // heard (the tap's worklet may still be loading then, so its first marker is no measure).
  const firstPlayed = report.decisions.find((d) => d.play);
  const firstSoundMs = firstPlayed ? heardAtPageMs(firstPlayed.when, report.stamps) - report.listenAt : NaN;
  console.log(`markers heard: ${errors.count} over ${seconds} s (+2 s warm-up)`);
  console.log(
    `sync error |heard − play-at|: median ${errors.median.toFixed(2)} ms, p99 ${errors.p99.toFixed(2)} ms, max ${errors.max.toFixed(2)} ms`,
  );
  console.log(
    `  away from output slips (${steady.count} markers): median ${steady.median.toFixed(2)} ms, ` +
      `p99 ${steady.p99.toFixed(2)} ms, max ${steady.max.toFixed(2)} ms`,
  );
  console.log(`output slips seen: ${slips.length} ${slips.map((s) => `${s.stepMs.toFixed(1)} ms`).join(" ")}`);
  if (cpuBefore !== null && cpuAfter !== null) {
    console.log(`renderer CPU while listening: ${(((cpuAfter - cpuBefore) / wallSeconds) * 100).toFixed(1)} % of one core`);
  } else {
    console.log("renderer CPU: not available from this browser");
  }
  console.log(
    `Listen → first sound: ${firstSoundMs.toFixed(0)} ms (test host's lead-in ${feeder.leadMs} ms; ` +
      `first chunk planned ${(firstPlayed.at - report.listenAt).toFixed(0)} ms after the press)`,
  );
  console.log(
    `states after the press: ${report.states.map((s) => `${s.state} +${(s.at - report.listenAt).toFixed(0)} ms`).join(", ")}`,
  );
  const decisions = [...new Map(report.decisions.map((d) => [d.sequence, d])).values()];
  console.log(
    `page decisions: ${decisions.filter((d) => d.play).length} played, ` +
      `${decisions.filter((d) => d.reason === "late").length} late, ${decisions.filter((d) => d.resynced).length} resyncs`,
  );
}
