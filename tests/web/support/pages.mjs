// The set-ups the page tests share: a relay and a browser, a page listening to a room, and two
// relays sharing rooms over a bus.
import { openBrowser } from "./browser.mjs";
import { Feeder } from "./feeder.mjs";
import { startNatsServer } from "./nats.mjs";
import { startRelay } from "./relay.mjs";
import { installTap, waitForState } from "./tap.mjs";

/// A relay and a browser, both gone when test `t` ends; `page` has the tap installed, and
/// `initScript` (when given) runs before the page's own scripts. `browser` names the browser
/// (support/browser.mjs's `browsers`), chromium if not given; `realOutput`: chromium plays into
/// the tests' sound server.
export async function relayAndPage(t, { relayArgs = [], viewport, colorScheme, initScript, browser: name, realOutput } = {}) {
  const relay = await startRelay(relayArgs);
  const browser = await openBrowser({ browser: name, viewport, colorScheme, realOutput });
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups) cleanup();
    await browser.close();
    await relay.stop();
  });
  const page = await browser.newPage();
  await installTap(page);
  if (initScript) await page.addInitScript({ content: initScript });
  return { relay, browser, page, onCleanup: (fn) => cleanups.push(fn) };
}

/// A relay, a streaming test host and a page that is listening to its room; `feederOptions` go
/// to the test host.
export async function listeningPage(t, { feederOptions, ...options } = {}) {
  const setup = await relayAndPage(t, options);
  const feeder = new Feeder(setup.relay.wsOrigin, feederOptions);
  setup.onCleanup(() => feeder.close());
  const code = await feeder.open();
  feeder.startStreaming();
  await setup.page.goto(`${setup.relay.origin}/join?code=${code}`);
  await setup.page.click("#listen");
  await waitForState(setup.page, "listening");
  return { ...setup, feeder, code };
}

/// Two relays on one nats-server, "web-a" and "web-b" (`relayBArgs` added to B's), a browser
/// and a test host streaming to a room it opened on relay A, all gone when test `t` ends.
export async function twoRelaysOnABus(t, { relayBArgs = [], browser: name } = {}) {
  const nats = await startNatsServer();
  const relayA = await startRelay(["--cluster", nats.url, "--node-name", "web-a"]);
  const relayB = await startRelay(["--cluster", nats.url, "--node-name", "web-b", ...relayBArgs]);
  const browser = await openBrowser({ browser: name });
  const feeder = new Feeder(relayA.wsOrigin);
  t.after(async () => {
    feeder.close();
    await browser.close();
    await relayB.stop();
    await relayA.stop();
    await nats.stop();
  });
  const code = await feeder.open();
  feeder.startStreaming();
  return { nats, relayA, relayB, browser, feeder, code };
}
