// The join page through a real output: chromium plays into the tests' sound server (pipewire-pulse
// into the "speakers" null sink), and a recorder of the sink's monitor, timed by the sound
// server's clock, says when each marker reached the sink. That clock and the relay's are both
// CLOCK_MONOTONIC on this machine (checked below), so a marker's time at the sink is compared
// with its play-at directly: what a person at the speakers would hear, with nothing of the
// browser's own account of its output in between.
//
// What this output does, measured: chromium's output timestamps wander by tens of ms over the
// first seconds, and the path to the sink grows in steps of the server's 5.3 ms cycle whenever
// chromium's audio thread misses one (an underrun, often on a busy machine), which the
// timestamps take seconds to follow. The page settles on the timestamps (it says so until
// then); what it cannot know is judged apart: the steps, and the browser's under-report of its
// output delay (2–10 ms in these runs, moving slowly), which the listener's output delay is for.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { artifactsDir } from "./support/browser.mjs";
import { wideMarkerHeight } from "./support/feeder.mjs";
import { listeningPage } from "./support/pages.mjs";
import { SpeakersRecorder, whyNoSpeakers } from "./support/speakers.mjs";
import { median, readTap, relayAt, spread } from "./support/tap.mjs";

const listenSeconds = Number(process.env.VELMORA_SYNC_SECONDS || 40);

/// Each click at the sink, matched to the chunk of its height whose play-at is nearest. The
/// path to the sink can move by more than 100 ms in one underrun, so the chunks carry heights
/// that repeat only every 20 chunks (`wideMarkerHeight`): errors up to ±200 ms are told apart.
function matchClicks(clicks, sent) {
  return clicks.map((click) => {
    const same = sent.filter((s) => Math.abs(wideMarkerHeight(s.sequence) - click.height) < heightTolerance);
    if (same.length === 0) return { ...click, sequence: null };
    const chunk = same.reduce((a, b) =>
      Math.abs(b.playAtMs - click.serverClockMs) < Math.abs(a.playAtMs - click.serverClockMs) ? b : a,
    );
    return { ...click, sequence: chunk.sequence, errorMs: click.serverClockMs - chunk.playAtMs };
  });
}

/// Heights at the sink are the page's PCM samples as sent, bar the sound server's conversions.
const heightTolerance = 0.015;

/// Where the path from the page's schedule to the sink grew or shrank and stayed: the sink time
/// of each click less the context time its chunk was started at. The context's clock is the
/// sink's (the null sink pulls chromium's output on the monotonic clock), so that difference is
/// constant but where the output slips: a step of more than 2 ms that the next click keeps.
function sinkSlips(matched, decisions) {
  const startedAt = new Map(decisions.filter((d) => d.play).map((d) => [d.sequence, d.when]));
  const path = matched
    .filter((m) => startedAt.has(m.sequence))
    .map((m) => ({ atMs: m.serverClockMs, ms: m.serverClockMs - startedAt.get(m.sequence) * 1000 }));
  const slips = [];
  for (let i = 1; i + 1 < path.length; i++) {
    const step = path[i].ms - path[i - 1].ms;
    const kept = path[i + 1].ms - path[i - 1].ms;
    if (Math.abs(step) > 2 && Math.abs(kept) > 2) slips.push({ atMs: path[i].atMs, stepMs: kept });
  }
  return slips;
}

/// Where the browser's own account of its output stepped and the page followed it: the sound at
/// the sink steps by more than 2 ms and stays, at the first chunk the page planned again.
/// Chromium's timestamps step by about 2–3 ms now and then with nothing changing at the sink
/// (the path to it stays put), and the page, which cannot tell such a step from an underrun's,
/// takes its queue along (measured: 2.5–4.6 ms, the re-plan also taking up what the rate
/// correction had yet to work off). The under-report steps with it, so markers on either side
/// are judged against the under-report of their own side. (Where the path did move, a slip,
/// the claims of the seconds after it are left out anyway.)
function replanSteps(heard, planned) {
  const steps = [];
  for (let i = 1; i + 1 < heard.length; i++) {
    const step = heard[i].errorMs - heard[i - 1].errorMs;
    const kept = heard[i + 1].errorMs - heard[i - 1].errorMs;
    if (planned.get(heard[i].sequence) > 1 && Math.abs(step) > 2 && Math.abs(kept) > 2) {
      steps.push({ atMs: heard[i].serverClockMs, stepMs: kept });
    }
  }
  return steps;
}

/// How long chromium's output timestamps took to show a slip at the sink: measured 4–5 s.
const followMs = 5000;
/// The browser's own under-report of its output delay, which the page cannot know (the
/// listener's output delay is for it): measured from 5 to 25 ms on this sink.
const underReportMs = 30;
/// The seconds around a claim whose median error is the browser's under-report there (ms).
const localMs = 2000;
/// The sink's timing of a click: exact to the sample within a cycle, the cycle's start to
/// within a fraction of a ms.
const sinkTimingMs = 2;

test("through the sound server: each marker reaches the sink once, in order, and on time once settled", { skip: whyNoSpeakers() ?? false }, async (t) => {
  const recorder = await SpeakersRecorder.start();
  t.after(() => recorder.stop());
  const startedMs = await recorder.nowMs();
  // PCM (no WebCodecs for the page), whose marker heights arrive as sent: see matchClicks.
  const { page, feeder, browser } = await listeningPage(t, {
    realOutput: true,
    initScript: "delete globalThis.AudioDecoder;",
    feederOptions: { heightOf: wideMarkerHeight },
  });
  assert.equal(await page.textContent("#detail"), "Uncompressed");

  // The relay's clock is the recorder's: a PONG's time lies between two readings of it.
  const before = await recorder.nowMs();
  feeder.link.send("PING", { t1: 0, seq: 0 });
  const { t2 } = (await feeder.link.next(["PONG"])).payload;
  const after = await recorder.nowMs();
  assert.ok(t2 >= before - 1 && t2 <= after + 1, `relay clock ${t2} outside the recorder's ${before}…${after}`);

  // What the page says, every half second.
  const lines = [];
  const deadline = Date.now() + listenSeconds * 1000;
  while (Date.now() < deadline) {
    lines.push(await page.evaluate(() => ({ at: performance.now(), sync: document.getElementById("sync").textContent })));
    await sleep(500);
  }
  feeder.stopStreaming();
  await sleep(1500);
  // The clicks first: every chunk among them was planned before, so the tap's report has it.
  const clicks = await recorder.clicks(startedMs);
  const report = await readTap(page);
  const matched = matchClicks(clicks, feeder.sent);
  fs.writeFileSync(
    path.join(artifactsDir(), "join-real-output-markers.json"),
    JSON.stringify({ clicks, matched, lines, sent: feeder.sent, ...report }, null, 1),
  );

  // Nothing at the sink that is not a marker, nothing twice, nothing out of order.
  // (How many: chunks that came too late are dropped, as the page then says.)
  assert.ok(matched.length > 0, "nothing reached the sink");
  // A chunk the page starts anew at its own time, off the continuous schedule (the mapping
  // moved: planned again, or a resync of the schedule), may start over the tail of the one
  // before: two markers add up there. Anywhere else a click of no marker's height is a fault.
  const planned = new Map();
  for (const d of report.decisions) planned.set(d.sequence, (planned.get(d.sequence) ?? 0) + 1);
  const resynced = new Set(report.decisions.filter((d) => d.resynced).map((d) => d.sequence));
  const replanned = feeder.sent.filter((s) => planned.get(s.sequence) > 1 || resynced.has(s.sequence));
  const nearReplan = (atMs) => replanned.some((s) => Math.abs(s.playAtMs - atMs) < 100);
  const strays = matched.filter((m) => m.sequence === null);
  assert.deepEqual(
    strays.filter((m) => !nearReplan(m.serverClockMs)).map((m) => ({ atMs: m.serverClockMs, height: m.height })),
    [],
    "clicks of no marker's height",
  );
  // (Two markers adding up near a restart can take a third one's height: left out there.) Where
  // the output itself slipped, the browser may hand the sink part of a buffer twice (seen once:
  // a marker the page started once reached the sink twice, 11.4 ms apart, as the path grew by
  // 11.4 ms): that is the output's, so a chunk the page planned once is left out there too.
  const slips = sinkSlips(matched.filter((m) => m.sequence !== null), report.decisions);
  const atOutputSlip = (m) => planned.get(m.sequence) === 1 && slips.some((s) => Math.abs(s.atMs - m.serverClockMs) < 100);
  const sequences = matched
    .filter((m) => m.sequence !== null && !nearReplan(m.serverClockMs) && !atOutputSlip(m))
    .map((m) => m.sequence);
  assert.deepEqual(sequences.filter((s, i) => i > 0 && s <= sequences[i - 1]), [], "chunks at the sink twice or out of order");

  // Once the page says "In sync ±N ms", the sound at the sink is within N ms of play-at plus the
  // browser's under-report (the same for every marker), unless the output slipped at the sink
  // in the last `followMs`, which the page has no way to see sooner.
  const relayOf = (pageMs) => relayAt(pageMs, report.pings);
  const listenRelayMs = relayOf(report.listenAt);
  const claims = lines
    .map((l) => ({ relayMs: relayOf(l.at), claim: /^In sync ±(\d+) ms$/.exec(l.sync), sync: l.sync }))
    .filter((l) => l.claim)
    .map((l) => ({ relayMs: l.relayMs, claimMs: Number(l.claim[1]) }));
  // The under-report is the browser's, and it moves: by 5.6 ms over 30 s of one run without a
  // slip, and at once where the page followed a step of the browser's timestamps. So each
  // marker of a claim is judged about the under-report of its own seconds (the median error
  // within `localMs` of the claim, on the marker's side of any such step), and that
  // under-report against `underReportMs`.
  const steady = claims.filter((c) => !slips.some((s) => s.atMs > c.relayMs - followMs && s.atMs < c.relayMs + 250));
  const heard = matched.filter((m) => m.sequence !== null);
  const followed = replanSteps(heard, planned);
  const sideOf = (atMs) => followed.filter((s) => s.atMs <= atMs).length;
  const judged = steady.flatMap((c) => {
    const around = heard.filter((m) => Math.abs(m.serverClockMs - c.relayMs) < localMs);
    return heard
      .filter((m) => Math.abs(m.serverClockMs - c.relayMs) < 250)
      .map((m) => {
        const side = around.filter((o) => sideOf(o.serverClockMs) === sideOf(m.serverClockMs));
        return { ...m, claimMs: c.claimMs, underReportMs: median(side.map((o) => o.errorMs)) };
      });
  });
  const firstClaim = claims[0];
  const settled = firstClaim ? `${((firstClaim.relayMs - listenRelayMs) / 1000).toFixed(1)} s after Listen` : "never";
  const bySecond = [];
  for (let s = 0; s * 1000 < heard[heard.length - 1].serverClockMs - listenRelayMs; s++) {
    const inSecond = heard.filter((m) => m.serverClockMs >= listenRelayMs + s * 1000 && m.serverClockMs < listenRelayMs + (s + 1) * 1000);
    if (inSecond.length) bySecond.push(median(inSecond.map((m) => m.errorMs)).toFixed(1));
  }
  const said = [...new Set(lines.map((l) => l.sync.replace(/[\d.]+ ms/g, "N ms")))];
  const figures =
    `${matched.length} markers at the sink of ${new Set(report.decisions.filter((d) => d.play).map((d) => d.sequence)).size} ` +
    `the page started; first "In sync" ${settled}; output slips at the sink: ${slips.length} ` +
    `(${slips.map((s) => s.stepMs.toFixed(1)).join(", ")} ms); ${replanned.length} chunks planned again, ` +
    `the browser's own steps followed: ${followed.length} (${followed.map((s) => s.stepMs.toFixed(1)).join(", ")} ms), ` +
    `${strays.length} overlapping markers; sink error median per second from Listen (ms): ${bySecond.join(" ")}; ` +
    `the page said: ${said.join(" / ")}`;
  if (judged.length === 0) {
    // Nothing steady to judge: every claim came within seconds of a slip the machine caused.
    t.diagnostic(figures);
    t.skip(`the output slipped ${slips.length} times in ${listenSeconds} s (underruns of a busy machine): no steady claim to judge`);
    return;
  }
  const underReports = spread(judged.map((m) => m.underReportMs)); // of absolute values
  const locals = judged.map((m) => m.underReportMs);
  const about = spread(judged.map((m) => m.errorMs - m.underReportMs));
  const all = spread(judged.map((m) => m.errorMs));
  t.diagnostic(
    `${judged.length} markers judged at ${steady.length} of ${claims.length} "In sync" claims ` +
      `(±${Math.min(...steady.map((c) => c.claimMs))}…${Math.max(...steady.map((c) => c.claimMs))} ms): ` +
      `the browser's under-report ${Math.min(...locals).toFixed(1)}…${Math.max(...locals).toFixed(1)} ms ` +
      `(median ${median(locals).toFixed(2)}), error about it p99 ${about.p99.toFixed(2)} max ${about.max.toFixed(2)} ms, ` +
      `|error| p99 ${all.p99.toFixed(2)} max ${all.max.toFixed(2)} ms; ${figures}`,
  );
  assert.ok(underReports.max <= underReportMs, `the sink hears the page up to ${underReports.max.toFixed(1)} ms off play-at`);
  const beyond = judged.filter((m) => Math.abs(m.errorMs - m.underReportMs) > m.claimMs + sinkTimingMs);
  assert.deepEqual(
    beyond.slice(0, 10).map((m) => ({
      sequence: m.sequence,
      errorMs: +m.errorMs.toFixed(2),
      underReportMs: +m.underReportMs.toFixed(2),
      claimMs: m.claimMs,
    })),
    [],
    "markers at the sink further off than the page claimed",
  );
  assert.deepEqual(browser.consoleErrors, []);
});
