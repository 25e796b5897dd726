// What the join page says as a room lives and ends, against a real relay and a test host:
// not found, ended by the host, host away and back, host gone, relay restarted, dropped for
// being too slow; and how it looks on a desktop and a phone.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { artifactsDir, browsers } from "./support/browser.mjs";
import { Feeder } from "./support/feeder.mjs";
import { listeningPage, relayAndPage, twoRelaysOnABus } from "./support/pages.mjs";
import { installTap, readTap, waitForState } from "./support/tap.mjs";

const words = (page) =>
  page.evaluate(() => ({
    state: document.getElementById("state").textContent,
    detail: document.getElementById("detail").textContent,
  }));

const heardSince = async (page, count) => (await readTap(page)).detections.slice(count).length;

for (const browserName of browsers) describe(`join page states in ${browserName}`, () => {
  // Firefox 153 takes puppeteer's BiDi Tab to the button, but its synthesized Enter (or space)
  // reaches the button as keydown, keypress and keyup without the click a person's key makes.
  const keyboardTodo = browserName === "firefox" ? { todo: "BiDi keys do not activate a button in Firefox" } : {};
  test("a code no room has: Room not found, reached with the keyboard alone", keyboardTodo, async (t) => {
    const { relay, browser, page } = await relayAndPage(t, { browser: browserName });
    await page.goto(`${relay.origin}/join?code=zz9-zz9`);
    assert.equal(await page.textContent("#code"), "ZZ9-ZZ9");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "listen");
    await page.keyboard.press("Enter");
    await waitForState(page, "notFound");
    assert.deepEqual(await words(page), {
      state: "Room not found",
      detail: "Check the code with the host: the room may have ended, or the link may be mistyped.",
    });
    // Final: no retries behind the words.
    await sleep(1500);
    const states = (await readTap(page)).states.map((s) => s.state);
    assert.deepEqual(states.slice(states.indexOf("notFound")), ["notFound"]);
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("a network held back for unknown codes: Too many tries, then the room once the wait is over", async (t) => {
    // One unknown code is all this relay forgives, and it then holds the address for 3 s.
    const { relay, browser, page, onCleanup } = await relayAndPage(t, {
      browser: browserName,
      relayArgs: ["--free-failed-joins", "0", "--join-penalty-ms", "3000"],
    });
    const feeder = new Feeder(relay.wsOrigin);
    onCleanup(() => feeder.close());
    const code = await feeder.open();
    feeder.startStreaming();
    const guess = await browser.newPage();
    await guess.goto(`${relay.origin}/join?code=zz9-zz9`);
    await guess.click("#listen");
    await waitForState(guess, "notFound");
    await page.goto(`${relay.origin}/join?code=${code}`);
    await page.click("#listen");
    await waitForState(page, "tooManyAttempts");
    const shown = await words(page);
    assert.equal(shown.state, "Too many tries");
    assert.match(
      shown.detail,
      /^Your network tried too many room codes that don’t exist, so the relay holds it back for a while\. Trying again in [1-4] s…$/,
    );
    // Not final, and not sooner than the relay asked: the next try is the one that gets in.
    await waitForState(page, "listening", 15000);
    const states = (await readTap(page)).states.map((s) => s.state);
    const held = states.indexOf("tooManyAttempts");
    assert.deepEqual(
      states.slice(held).filter((s) => s === "connecting" || s === "tooManyAttempts"),
      ["tooManyAttempts", "connecting"],
      states.join(", "),
    );
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("a relay that cannot reach its cluster: Can’t reach the room, asked again until it can", async (t) => {
    // The room is on relay A; the page asks relay B, which finds rooms through the bus.
    const { nats, relayB, browser, code } = await twoRelaysOnABus(t, { browser: browserName });
    await nats.pause();
    const page = await browser.newPage();
    await installTap(page);
    await page.goto(`${relayB.origin}/join?code=${code}`);
    await page.click("#listen");
    await waitForState(page, "unavailable");
    const shown = await words(page);
    assert.equal(shown.state, "Can’t reach the room");
    assert.match(shown.detail, /^The relay can’t reach this room just now\. Trying again in \d s…$/);
    // Not final: it asks again by itself, and is told the same while the bus is away.
    await page.waitForFunction(
      () => {
        const seen = globalThis.velmoraTap?.states?.map((s) => s.state) ?? [];
        const first = seen.indexOf("unavailable");
        return first >= 0 && seen.indexOf("unavailable", seen.indexOf("connecting", first)) > 0;
      },
      null,
      { timeout: 15000, polling: 100 },
    ).catch(async () => {
      const states = (await readTap(page)).states.map((s) => s.state);
      throw new Error(`no second try after “unavailable”: ${states.join(", ")}`);
    });
    assert.equal(await page.isDisabled("#listen"), false);
    await nats.resume();
    await waitForState(page, "listening", 30000);
    const states = (await readTap(page)).states.map((s) => s.state);
    assert.ok(!states.includes("notFound"), `the page once took the room for gone: ${states.join(", ")}`);
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("a link without a code says so and offers nothing to press", async (t) => {
    const { relay, browser, page } = await relayAndPage(t, { browser: browserName });
    await page.goto(`${relay.origin}/join?code=AB`);
    await waitForState(page, "noCode");
    assert.equal(await page.isDisabled("#listen"), true);
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("the host drops and resumes: host reconnecting, then listening again, same page", async (t) => {
    const { feeder, browser, page } = await listeningPage(t, { browser: browserName });
    await page.evaluate(() => {
      globalThis.sameDocument = true;
    });
    await feeder.drop();
    await waitForState(page, "hostReconnecting");
    assert.equal((await words(page)).state, "Host reconnecting…");
    await feeder.resume();
    feeder.startStreaming({ skipMissed: true });
    await waitForState(page, "listening");
    const before = (await readTap(page)).detections.length;
    await sleep(1500);
    assert.ok((await heardSince(page, before)) >= 40, "no sound after the host came back");
    assert.equal(await page.evaluate(() => globalThis.sameDocument), true, "the page was reloaded");
    assert.deepEqual(browser.consoleErrors, []);
  });

  test("a listener too slow for the room hears why, then joins again", async (t) => {
    const { relay, browser, page } = await listeningPage(t, {
      browser: browserName,
      relayArgs: ["--listener-stall-ms", "1000"],
    });
    // The browser's network process stops taking anything off its sockets, as a link that
    // cannot keep up would; the relay drops the page's listener and sends its close frame,
    // which the page reads once the process runs again.
    const network = browser.networkProcess();
    process.kill(network, "SIGSTOP");
    let dropped = false;
    try {
      const deadline = Date.now() + 30000;
      while (!dropped && Date.now() < deadline) {
        await sleep(50);
        dropped = (await (await fetch(`${relay.origin}/healthz`)).json()).listenersDropped === 1;
      }
    } finally {
      process.kill(network, "SIGCONT");
    }
    assert.ok(dropped, "the relay never dropped the page's listener");
    await page.waitForFunction(
      () => document.getElementById("detail").textContent.startsWith("Your connection is too slow"),
      null,
      { timeout: 10000 },
    );
    const lost = await words(page);
    assert.equal(lost.state, "Connection lost");
    assert.match(lost.detail, /^Your connection is too slow for this room\. Trying again in \d+ s…$/);
    await waitForState(page, "listening");
    assert.deepEqual(browser.consoleErrors, []);
  });

  const endings = [
    {
      name: "the host leaves",
      relayArgs: [],
      end: ({ feeder }) => feeder.leave(),
      detail: "The host stopped sharing.",
      passesThrough: [],
      screenshot: "join-ended.png",
    },
    {
      name: "the host drops and never comes back",
      relayArgs: ["--reconnect-grace-ms", "1500"],
      end: ({ feeder }) => feeder.drop(),
      detail: "The host’s connection dropped and didn’t come back.",
      passesThrough: ["hostReconnecting"],
    },
    {
      name: "the relay restarts and forgets the room",
      relayArgs: [],
      end: ({ relay }) => relay.restart(),
      detail: "The relay no longer has this room.",
      passesThrough: ["lost", "connecting"],
    },
  ];
  for (const ending of endings) {
    test(`${ending.name}: Room ended, “${ending.detail}”`, async (t) => {
      const setup = await listeningPage(t, { browser: browserName, relayArgs: ending.relayArgs });
      const { page, browser } = setup;
      const since = (await readTap(page)).states.length;
      await ending.end(setup);
      await waitForState(page, "ended", 20000);
      assert.deepEqual(await words(page), { state: "Room ended", detail: ending.detail });
      const seen = (await readTap(page)).states.slice(since).map((s) => s.state);
      for (const state of ending.passesThrough) assert.ok(seen.includes(state), `never showed ${state}: ${seen}`);
      assert.equal(await page.textContent("#listen"), "Listen");
      assert.equal(await page.isDisabled("#listen"), true, "Listen offered for a room that ended");
      if (ending.screenshot) await page.screenshot({ path: path.join(artifactsDir(), ending.screenshot) });
      assert.deepEqual(browser.consoleErrors, []);
    });
  }

  test("on a 360 px phone in dark mode: nothing wider than the screen, big targets, the sync line", async (t) => {
    const { page, browser } = await listeningPage(t, {
      browser: browserName,
      viewport: { width: 360, height: 740 },
      colorScheme: "dark",
    });
    // A chunk a busy machine delivered late keeps "Catching up…" on the line for the drop
    // window (5 s); the sync figure comes once it has passed.
    await page.waitForFunction(() => /In sync ±\d+ ms/.test(document.getElementById("sync").textContent), null, {
      timeout: 15000,
    });
    const layout = await page.evaluate(() => ({
      scrollWidth: document.documentElement.scrollWidth,
      listen: document.getElementById("listen").getBoundingClientRect().height,
      volume: document.getElementById("volume").getBoundingClientRect().height,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.ok(layout.scrollWidth <= 360, `page is ${layout.scrollWidth} px wide`);
    assert.ok(layout.listen >= 44 && layout.volume >= 44, `targets ${layout.listen} / ${layout.volume} px`);
    assert.notEqual(layout.background, "rgb(244, 245, 248)", "dark mode kept the light background");
    // The volume answers the keyboard.
    await page.focus("#volume");
    await page.keyboard.press("ArrowLeft");
    assert.equal(await page.textContent("#volume-value"), "99 %");
    await page.screenshot({ path: path.join(artifactsDir(), "join-listening-phone-dark.png") });
    assert.deepEqual(browser.consoleErrors, []);
  });
});
