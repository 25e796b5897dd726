// A listener on a slow link: the page in a network namespace of the test's own, its side of the
// veth pair behind a 1 Mbit/s token bucket (`tc tbf`), the relay on this machine's side.
// Uncompressed 48 kHz stereo needs about 1.6 Mbit/s, so the sound falls behind and arrives too
// late to play; the page must say so, and never that it is in sync. Opus at 128 kbit/s fits,
// even with a 150 ms round trip on top (a delaying proxy of the test's own): it must play on
// time.
// Needs root (the namespace and the qdisc); without it the test fails with a sentence saying so.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { artifactsDir, openBrowser } from "./support/browser.mjs";
import { startDelayProxy } from "./support/delayProxy.mjs";
import { Feeder, markerHeight, markerHeightTolerance } from "./support/feeder.mjs";
import { makePhoneNetwork } from "./support/netns.mjs";
import { startRelay } from "./support/relay.mjs";
import { installTap, judgeMarkers, readTap, spread, waitForState } from "./support/tap.mjs";

const run = promisify(execFile);

/// Limits what the relay can send to the phone: the host side of the pair shapes its egress.
async function limitRate(device, rate) {
  try {
    await run("tc", ["qdisc", "replace", "dev", device, "root", "tbf", "rate", rate, "burst", "16kb", "latency", "2s"]);
  } catch (error) {
    throw new Error(`could not put a ${rate} token bucket on ${device}: ${(error.stderr || error.message).trim()}`);
  }
}

/// Presses Listen; a page that never offers it leaves a screenshot and says what it showed and
/// what went wrong in it, instead of only that the button stayed disabled.
async function clickListen(page, browser, name) {
  try {
    await page.click("#listen");
  } catch (error) {
    await page.screenshot({ path: path.join(artifactsDir(), `${name}-no-listen.png`) }).catch(() => {});
    const shown = await page
      .evaluate(() => ({
        url: location.href,
        readyState: document.readyState,
        code: document.querySelector("#code")?.textContent ?? null,
        state: document.querySelector("#state")?.textContent ?? null,
        detail: document.querySelector("#detail")?.textContent ?? null,
      }))
      .catch((evaluateError) => `nothing: ${evaluateError.message}`);
    throw new Error(`${error.message}\nthe page showed ${JSON.stringify(shown)}; console errors: ${JSON.stringify(browser.consoleErrors)}`);
  }
}

/// The phone behind a 1 Mbit/s link to a relay on this machine's side, with `roundTripMs` more
/// of round trip (and a little jitter) through a delaying proxy when given, a browser in the
/// phone with the tap on its page, and a test host streaming to a room: all gone when `t` ends.
/// `origin` is where the phone reaches the relay.
async function phoneOnASlowLink(t, { roundTripMs = 0 } = {}) {
  const cleanups = [];
  t.after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });
  const network = await makePhoneNetwork();
  cleanups.push(() => network.close());
  await limitRate(network.hostIf, "1mbit");
  const relay = await startRelay([], { host: network.hostAddress });
  cleanups.push(() => relay.stop());
  let origin = relay.origin;
  const extraArgs = [];
  if (roundTripMs > 0) {
    const proxy = await startDelayProxy({
      targetPort: relay.port,
      targetHost: network.hostAddress,
      host: network.hostAddress,
      oneWayMs: roundTripMs / 2,
      jitterMs: 4,
    });
    cleanups.push(() => proxy.close());
    origin = proxy.origin;
    // A page on a LAN address is no secure context, which WebCodecs needs: this one is told to
    // treat the proxy's origin as one, as it would be over https.
    extraArgs.push(`--unsafely-treat-insecure-origin-as-secure=${proxy.origin}`);
  }
  const browser = await openBrowser({ executablePath: network.chromium(), extraArgs });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  await installTap(page);
  const feeder = new Feeder(relay.wsOrigin);
  cleanups.push(() => feeder.close());
  const code = await feeder.open();
  feeder.startStreaming();
  return { page, browser, feeder, origin, code };
}

describe("a listener on a link too slow for the room", () => {
  test("a 1 Mbit/s link: the page says the connection is too slow, never in sync", async (t) => {
    const { page, browser, origin, code } = await phoneOnASlowLink(t);
    await page.goto(`${origin}/join?code=${code}`);
    await clickListen(page, browser, "join-slow-link-pcm");

    // What the page says once a second for 25 s: the sync line, the state and its detail.
    const said = [];
    for (let second = 0; second < 25; second++) {
      await sleep(1000);
      said.push(
        await page.evaluate(() => ({
          state: document.getElementById("state").dataset.state,
          detail: document.getElementById("detail").textContent,
          sync: document.getElementById("sync").textContent,
        })),
      );
    }
    const lines = said.map((s) => `${s.state}: ${s.sync || s.detail}`).join("\n");
    // A little sound may go through before the link's queue fills; from then on the page owns up.
    const slow = said.findIndex((s) => /too slow/.test(s.sync) || /too slow/i.test(s.detail));
    assert.ok(slow >= 0, `the page never said the link is too slow:\n${lines}`);
    const claims = said.slice(slow).filter((s) => /^In sync/.test(s.sync));
    assert.deepEqual(claims, [], `the page claimed sync after saying the link is too slow:\n${lines}`);
    const report = await readTap(page);
    const dropped = report.decisions.filter((d) => !d.play && d.reason === "late").length;
    assert.ok(dropped > 0, "nothing was dropped as late: the link was not the bottleneck");
    console.log(`[ measured ] first “too slow” after ${slow + 1} s; ${dropped} chunks dropped as late\n${lines}`);
  });

  test("an Opus listener on the same link, 150 ms away: every marker within ±5 ms of play-at", async (t) => {
    const { page, browser, feeder, origin, code } = await phoneOnASlowLink(t, { roundTripMs: 150 });
    await page.goto(`${origin}/join?code=${code}`);
    await clickListen(page, browser, "join-slow-link-opus");
    await waitForState(page, "listening", 30000);
    assert.equal(await page.textContent("#detail"), "Opus 128 kbit/s");

    await sleep(20000);
    // In sync, once what the start of the link dropped has left the page's window.
    const sync = await (
      await page.waitForFunction(
        () => {
          const line = document.getElementById("sync").textContent;
          return line.startsWith("In sync") && line;
        },
        null,
        { timeout: 10000, polling: 100 },
      )
    ).jsonValue();
    feeder.stopStreaming();
    await sleep(1000);
    const report = await readTap(page);
    const { judged, offTime } = judgeMarkers(report, feeder.sent, {
      heightOf: markerHeight,
      heightTolerance: markerHeightTolerance.opus,
      toleranceMs: 5,
    });
    // Enough to mean something: a busy CI machine judged 672 of 20 s's 1000 once.
    assert.ok(judged.length >= 10 * 50, `${judged.length} markers judged in 20 s`);
    assert.deepEqual(
      offTime.slice(0, 10).map((m) => ({ sequence: m.sequence, errorMs: +m.errorMs.toFixed(2) })),
      [],
      "markers heard off their chunk's time",
    );
    const late = report.decisions.filter((d) => !d.play && d.reason === "late");
    const dropped = `${late.length}${late.length ? `, ${((late[0].at - report.listenAt) / 1000).toFixed(1)}–${((late.at(-1).at - report.listenAt) / 1000).toFixed(1)} s after Listen` : ""}`;
    const errors = spread(judged.map((m) => m.errorMs));
    console.log(
      `[ measured ] Opus at 1 Mbit/s, 150 ms round trip: “${sync}”; ${errors.count} markers, |error| median ` +
        `${errors.median.toFixed(2)} ms, p99 ${errors.p99.toFixed(2)} ms, max ${errors.max.toFixed(2)} ms; ${dropped} chunks dropped as late`,
    );
  });
});
