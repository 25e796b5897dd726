// A phone on the same network as the host: a network namespace joined to this machine by a
// veth pair, the real velmora-relay listening on this machine's side of it, and a real chromium
// running inside the namespace, so the invite link is opened over plain http from a private
// address, as on a home Wi-Fi. Such a page is not a secure context (no AudioWorklet, among
// others): the page must still play the room and say nothing misleading.
//
// Needs root for the namespace, and fails, saying so, without it. The host app's part uses
// the bridge's fixed port and the tests' PipeWire session: run it alone (CTest's
// pipewire-session lock; by hand, under `flock /tmp/velmora-fixed-ports.lock`).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { artifactsDir, openBrowser } from "./support/browser.mjs";
import { Feeder, markerHeight } from "./support/feeder.mjs";
import { BRIDGE_PORT, bridgeStatus, startHostApp, waitFor, whyNoSoundSession } from "./support/host.mjs";
import { makePhoneNetwork } from "./support/netns.mjs";
import { startRelay } from "./support/relay.mjs";
import { installTap, readTap, waitForState } from "./support/tap.mjs";

const hostAppPath = process.env.VELMORA_HOST_APP;
const listenMs = 6000;

function whyNoHostApp() {
  if (!hostAppPath) return "needs VELMORA_HOST_APP (ctest sets it from scripts/build --e2e)";
  return whyNoSoundSession();
}

/// A POST to the bridge as the page at `origin` sends it: the status code.
function bridgePost(route, origin) {
  return new Promise((resolve, reject) => {
    const req = request(
      { host: "127.0.0.1", port: BRIDGE_PORT, path: route, method: "POST", headers: { Host: `localhost:${BRIDGE_PORT}`, Origin: origin } },
      (res) => {
        res.resume();
        res.on("end", () => resolve(res.statusCode));
      },
    );
    req.on("error", reject);
    req.end();
  });
}

/// A WAV file of a steady 440 Hz tone at `level` (of full scale), 48 kHz stereo.
function writeTone(file, seconds, level) {
  const rate = 48000;
  const frames = rate * seconds;
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.round(level * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate));
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
}

/// The namespace, a relay on its host side and a browser inside it, all gone when `t` ends,
/// with whatever `onCleanup` adds, in the reverse order.
async function phoneOnTheLan(t) {
  const cleanups = [];
  const onCleanup = (fn) => cleanups.push(fn);
  t.after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });
  const network = await makePhoneNetwork();
  onCleanup(() => network.close());
  const relay = await startRelay([], { host: network.hostAddress });
  onCleanup(() => relay.stop());
  const browser = await openBrowser({ executablePath: network.chromium(), viewport: { width: 390, height: 844 } });
  onCleanup(() => browser.close());
  const page = await browser.newPage();
  await installTap(page);
  return { network, relay, browser, page, onCleanup };
}

/// What the page shows, and what it may use, once it is open.
const pageFacts = (page) =>
  page.evaluate(() => ({
    secure: globalThis.isSecureContext,
    address: location.hostname,
    state: document.getElementById("state").textContent,
    detail: document.getElementById("detail").textContent,
    sync: document.getElementById("sync").textContent,
    text: document.body.innerText,
  }));

/// Where the page's words would mislead on this origin: anything but the plain listening words.
function assertListeningWords(facts) {
  assert.equal(facts.state, "Listening");
  // No secure context here, so no WebCodecs: the page takes the room's uncompressed audio.
  assert.equal(facts.detail, "Uncompressed");
  assert.match(facts.sync, /^In sync ±\d+ ms$/);
  assert.doesNotMatch(facts.text, /secure|https|not supported|unsupported|error|failed/i);
}

describe("a phone on this machine's network, over plain http", () => {
  test("the invite link plays the room: every marker the page started comes out, in order, once", async (t) => {
    const { network, relay, browser, page, onCleanup } = await phoneOnTheLan(t);
    // The only way from the namespace to the relay is the veth pair.
    const route = await network.exec("ip", ["-4", "route", "get", network.hostAddress]);
    assert.match(route.stdout, new RegExp(`dev ${network.phoneIf} src ${network.phoneAddress.replaceAll(".", "\\.")}`));

    const feeder = new Feeder(relay.wsOrigin);
    onCleanup(() => feeder.close());
    const code = await feeder.open();
    feeder.startStreaming();
    await page.goto(`${relay.origin}/join?code=${code}`);
    const opened = await pageFacts(page);
    assert.equal(opened.address, network.hostAddress);
    assert.equal(opened.secure, false, "chromium took the LAN page for a secure context: this tests nothing");
    assert.equal(opened.state, "Ready to listen");

    await page.click("#listen");
    await waitForState(page, "listening");
    assert.equal((await relay.health()).listeners, 1);
    await sleep(listenMs);
    await page.screenshot({ path: path.join(artifactsDir(), "join-lan-listening.png") });
    assertListeningWords(await pageFacts(page));
    feeder.stopStreaming();
    // What was started has come out.
    await sleep(1000);

    const report = await readTap(page);
    // The raw figures stay for whoever looks into a failure.
    writeFileSync(path.join(artifactsDir(), "join-lan-markers.json"), JSON.stringify({ sent: feeder.sent, ...report }, null, 1));
    assert.equal(report.kind, "script-processor", "the page had an AudioWorklet: not the insecure page");
    // Each marker heard, as its chunk's step (sequence mod 7) by its height.
    const step = (d) => Math.round((d.height - markerHeight(0)) / 0.1);
    const wrongHeight = report.detections.filter((d) => !(step(d) >= 0 && step(d) < 7) || Math.abs(d.height - markerHeight(step(d))) > 0.04);
    assert.deepEqual(wrongHeight.slice(0, 5), [], "sound that is no chunk's marker came out");
    // The chunks the page started, in the order they were to be heard; a chunk planned again
    // (the clock estimate moved) counts by its last plan, the earlier one having been called off.
    const lastPlan = new Map(report.decisions.map((d) => [d.sequence, d]));
    const started = [...lastPlan.values()].filter((d) => d.play).sort((a, b) => a.when - b.when);
    const startedSteps = started.map((d) => d.sequence % 7);
    // The tap's blocks skip and repeat while the page's main thread is busy (starting up,
    // taking a screenshot); between such gaps it hears every sample. Each stretch it heard
    // whole must be a run of the started chunks, in order, none twice and none left out.
    const sampleRate = report.sampleRate;
    const edges = [0, ...report.tapGaps.flatMap((g) => [Math.min(g.from, g.to), Math.max(g.from, g.to)]), Infinity];
    const stretches = [];
    for (let i = 0; i + 1 < edges.length; i += 2) {
      const [from, to] = [edges[i] + 1024, edges[i + 1] - 1024];
      const heard = report.detections.filter((d) => d.contextTime * sampleRate >= from && d.contextTime * sampleRate < to);
      if (heard.length > 0) stretches.push(heard.map(step).join(""));
    }
    const runs = startedSteps.join("");
    const broken = stretches.filter((stretch) => !runs.includes(stretch));
    assert.deepEqual(broken, [], "markers heard whole are not a run of the chunks started");
    const judged = stretches.reduce((n, stretch) => n + stretch.length, 0);
    assert.ok(
      judged >= (listenMs / 1000 / 2) * 50,
      `the tap heard only ${judged} markers between its ${report.tapGaps.length} gaps, too few to judge`,
    );
    assert.ok(started.length >= (listenMs / 1000) * 45, `the page started only ${started.length} chunks in ${listenMs / 1000} s`);
    assert.deepEqual(browser.consoleErrors, []);
    t.diagnostic(
      `${network.phoneAddress} → ${relay.origin}: ${started.length} chunks started, ${judged} ` +
        `heard in order between the tap's gaps (${report.tapGaps.length} gaps, ${report.detections.length} markers heard in all)`,
    );
  });

  test(
    "the host app given the LAN relay and web origin shares there, and a phone hears it through the invite link",
    { skip: whyNoHostApp() ?? false },
    async (t) => {
      const { relay, browser, page, onCleanup } = await phoneOnTheLan(t);
      // What scripts/run --lan gives the app: the relay and the web origin on the LAN address.
      const app = await startHostApp(hostAppPath, {
        logPath: path.join(artifactsDir(), "join-lan-host.log"),
        env: { VELMORA_RELAY_URL: relay.wsOrigin, VELMORA_WEB_ORIGIN: relay.origin },
      });
      onCleanup(() => app.stop());
      // Started as the home page starts it: the bridge trusts the LAN origin now.
      assert.equal(await bridgePost("/start", relay.origin), 202, "the bridge refused the LAN origin");
      const status = await waitFor(
        async () => {
          const now = await bridgeStatus();
          return now?.state === "sharing" && now.roomCode ? now : null;
        },
        { timeoutMs: 30000, what: "the host app to share" },
      );
      // The bridge reports the room code, the app's start-up line the settings it took; the
      // window's invite link and QR code are `<web origin>/join?code=<room code>`.
      const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
      assert.match(
        app.output,
        new RegExp(
          `settings relay=${escaped(relay.wsOrigin)} relaySource="[^"]*VELMORA_RELAY_URL[^"]*" ` +
            `webOrigin=${escaped(relay.origin)} webOriginSource="[^"]*VELMORA_WEB_ORIGIN[^"]*"`,
        ),
      );
      const invite = `${relay.origin}/join?code=${status.roomCode}`;
      const load = await relay.health();
      assert.equal(load.rooms, 1, "the app's worker did not open its room on the LAN relay");

      // Something plays on this desktop, which the worker captures.
      const folder = mkdtempSync(path.join(tmpdir(), "velmora-lan-tone-"));
      onCleanup(() => rmSync(folder, { recursive: true, force: true }));
      const tone = path.join(folder, "tone.wav");
      writeTone(tone, 30, 0.3);
      const player = spawn("pw-play", ["--latency", "256", "-P", '{ node.name = "velmora-lan-tone" }', tone], {
        stdio: "ignore",
        env: { ...process.env, PIPEWIRE_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR },
      });
      onCleanup(() => player.kill("SIGTERM"));

      await page.goto(invite);
      assert.equal((await pageFacts(page)).secure, false);
      await page.click("#listen");
      await waitForState(page, "listening", 20000);
      const before = (await readTap(page)).blockPeaks.length;
      await sleep(3000);
      assertListeningWords(await pageFacts(page));
      await page.screenshot({ path: path.join(artifactsDir(), "join-lan-host-app.png") });
      const peaks = (await readTap(page)).blockPeaks.slice(before);
      // The tone at 0.3 of full scale, through the worker, the relay and the page at full volume.
      const loud = peaks.filter((p) => p > 0.1 && p < 0.5).length;
      assert.ok(loud > peaks.length / 2, `${loud} of ${peaks.length} blocks carried the tone`);
      assert.deepEqual(browser.consoleErrors, []);

      assert.equal(await bridgePost("/stop", relay.origin), 202);
      await waitFor(async () => (await relay.health()).hosts === 0, { timeoutMs: 10000, what: "the room's host to leave" });
      assert.deepEqual(await app.stop(), { code: 0, signal: null }, app.output);
      t.diagnostic(`invite ${invite}; ${loud} of ${peaks.length} blocks carried the tone`);
    },
  );
});
