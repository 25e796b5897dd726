// The join page never claims more than it does: sound that arrives too late is dropped and
// said, a browser that holds the sound back is shown with a way out, and a browser without
// what the page needs is told so instead of "Loading…". In a real browser against a real relay.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { browsers } from "./support/browser.mjs";
import { Feeder } from "./support/feeder.mjs";
import { relayAndPage } from "./support/pages.mjs";
import { readTap, waitForState } from "./support/tap.mjs";

const syncLine = (page) => page.textContent("#sync");

/// Waits until the sync line says something matching `pattern`, or fails with what it said.
async function waitForSyncLine(page, pattern, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  let said = "";
  while (Date.now() < deadline) {
    said = await syncLine(page);
    if (pattern.test(said)) return said;
    await sleep(100);
  }
  throw new Error(`the sync line never matched ${pattern}; it says “${said}”`);
}

/// A page in `browser` listening to a room whose host stamps its chunks `leadMs` ahead of the relay clock.
async function listeningTo(t, { browser, leadMs = 300, beforeLoad } = {}) {
  const setup = await relayAndPage(t, { browser });
  if (beforeLoad) await setup.page.addInitScript(beforeLoad);
  const feeder = new Feeder(setup.relay.wsOrigin, { leadMs });
  setup.onCleanup(() => feeder.close());
  const code = await feeder.open();
  feeder.startStreaming();
  await setup.page.goto(`${setup.relay.origin}/join?code=${code}`);
  await setup.page.click("#listen");
  await waitForState(setup.page, "listening");
  return { ...setup, feeder };
}

for (const browserName of browsers) describe(`what the join page owns up to in ${browserName}`, () => {
  test("late sound: a host whose chunks all arrive after their time is too slow, never in sync", async (t) => {
    // Stamped 200 ms in the past: every chunk is late when it arrives.
    const { page, browser } = await listeningTo(t, { browser: browserName, leadMs: -200 });
    const said = await waitForSyncLine(page, /too slow/);
    assert.equal(said, "Your connection is too slow for this room: much of the sound arrives too late to play.");
    const decisions = (await readTap(page)).decisions;
    assert.ok(decisions.length > 0 && decisions.every((d) => !d.play), "a late chunk was played");
    // It keeps saying so while the chunks keep coming late.
    await sleep(2500);
    assert.match(await syncLine(page), /too slow/);
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("late sound: a host that froze once is caught up with, said, then back in sync", async (t) => {
    const { page, feeder } = await listeningTo(t, { browser: browserName });
    await waitForSyncLine(page, /^In sync/);
    // Held back past its 300 ms lead: the backlog's oldest chunks arrive too late to play.
    feeder.stall(700);
    const catching = await waitForSyncLine(page, /^Catching up/);
    const dropped = Number(/(\d+) ms of sound/.exec(catching)[1]);
    assert.ok(dropped >= 20 && dropped < 1250, catching);
    // Once the dropped sound is out of the window, the page says it is in sync again.
    await waitForSyncLine(page, /^In sync/, 12000);
  });

  test("a context the browser suspends is shown with a button that brings the sound back", async (t) => {
    const { page } = await listeningTo(t, {
      browser: browserName,
      beforeLoad: () => {
        const hooks = (globalThis.velmoraTestHooks ??= {});
        const earlier = hooks.audioGraph;
        hooks.audioGraph = (graph) => {
          globalThis.testAudioGraph = graph;
          earlier?.(graph);
        };
      },
    });
    assert.equal(await page.isHidden("#audio-paused"), true);
    await page.evaluate(() => globalThis.testAudioGraph.context.suspend());
    await page.waitForSelector("#audio-paused", { state: "visible", timeout: 5000 });
    assert.equal(await page.textContent("#audio-paused-text"), "Your browser paused the sound.");
    await page.click("#resume-audio");
    await page.waitForSelector("#audio-paused", { state: "hidden", timeout: 5000 });
    assert.equal(await page.evaluate(() => globalThis.testAudioGraph.context.state), "running");
    // The sound goes on: markers are heard again after the resume.
    const heard = (await readTap(page)).detections.length;
    await sleep(1500);
    assert.ok((await readTap(page)).detections.length > heard, "nothing was heard after Resume sound");
  });

  const missing = [
    // [what the browser lacks, script run before the page's, state, detail]
    [
      "Web Audio",
      () => {
        delete globalThis.AudioContext;
        delete globalThis.webkitAudioContext;
      },
      "Can’t play here",
      "This browser can’t play the room: it lacks Web Audio. Open the link in a current Chrome, Firefox, Edge or Safari.",
    ],
    [
      "Intl.Segmenter (not needed: the page works without it)",
      () => {
        delete Intl.Segmenter;
      },
      "Ready to listen",
      "Press Listen to hear this room.",
    ],
  ];
  for (const [lacking, script, state, detail] of missing) {
    test(`a browser without ${lacking} is told where it stands, never left on Loading…`, async (t) => {
      const { relay, page, browser } = await relayAndPage(t, { browser: browserName });
      await page.addInitScript(script);
      await page.goto(`${relay.origin}/join?code=abc-123`);
      await page.waitForFunction(() => document.getElementById("state").textContent !== "Loading…", null, {
        timeout: 5000,
      });
      assert.equal(await page.textContent("#state"), state);
      assert.equal(await page.textContent("#detail"), detail);
      assert.equal(await page.textContent("#code"), "ABC-123");
      assert.deepEqual(browser.consoleErrors, []);
    });
  }
});
