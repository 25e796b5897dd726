// The home page in Debian's chromium, served by the real velmora-relay from the web origin the
// host app under test was built with, against the real headless host app and its control
// bridge: the browser's own cross-origin rules and the bridge's origin check both apply.
//
// Uses the fixed ports 43117 (the bridge) and the e2e relay's port: run it alone (CTest's
// pipewire-session lock; by hand, under `flock /tmp/velmora-fixed-ports.lock`).
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

import { openBrowser } from "./support/browser.mjs";
import { startHostApp, bridgeStatus, waitFor, whyNoSoundSession } from "./support/host.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const hostAppPath = process.env.VELMORA_HOST_APP;
const relayPath = process.env.VELMORA_RELAY;
const webOrigin = process.env.VELMORA_WEB_ORIGIN;
const webRoot = process.env.VELMORA_WEB_ROOT ?? join(here, "..", "..", "web");
const artifacts = process.env.VELMORA_TEST_ARTIFACTS ?? join(here, "..", "..", "build", "test-artifacts");

function whyNotRunnable() {
  if (!hostAppPath || !relayPath || !webOrigin) {
    return "needs VELMORA_HOST_APP, VELMORA_RELAY and VELMORA_WEB_ORIGIN (ctest sets them from scripts/build --e2e)";
  }
  if (!/^http:\/\/127\.0\.0\.1:\d+$/.test(webOrigin)) {
    return `the host app's web origin ${webOrigin} is not a relay on 127.0.0.1 this test can start`;
  }
  return null;
}
const skip = whyNotRunnable();
const relayPort = skip ? 0 : Number(new URL(webOrigin).port);

/** velmora-relay on the web origin's port, serving the web folder; resolves once it answers. */
async function startRelay() {
  const child = spawn(relayPath, ["--listen", `127.0.0.1:${relayPort}`, "--web-root", webRoot, "--threads", "2"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (c) => (output += c));
  child.stderr.on("data", (c) => (output += c));
  let exited = false;
  const exit = new Promise((r) => child.on("exit", () => r((exited = true))));
  await waitFor(
    async () => {
      if (exited) throw new Error(`velmora-relay exited:\n${output}`);
      return health();
    },
    { timeoutMs: 10000, what: "velmora-relay" },
  );
  return {
    async stop() {
      child.kill("SIGTERM");
      await exit;
    },
  };
}

async function health() {
  try {
    const response = await fetch(`http://127.0.0.1:${relayPort}/healthz`);
    return response.ok ? await response.json() : null;
  } catch {
    return null;
  }
}

// The page reads the bridge while no app runs: the browser reports each refused connection.
const bridgeAbsent = ({ text, url }) =>
  url.startsWith("http://127.0.0.1:43117/") && text.includes("net::ERR_CONNECTION_REFUSED");

// A page the bridge refuses: the browser blocks each read that lacks the cross-origin headers.
const bridgeRefusing = ({ text, url }) =>
  (text.includes("'http://127.0.0.1:43117/status'") && text.includes("CORS policy")) ||
  (url.startsWith("http://127.0.0.1:43117/") && text.includes("net::ERR_FAILED"));

const badge = (page) => page.locator("#host-badge");

async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: join(artifacts, name), fullPage: true });
}

describe("home page", { skip: skip ?? false }, () => {
  let relay;
  let browser;
  let page;

  before(async () => {
    relay = await startRelay();
    browser = await openBrowser({ viewport: { width: 900, height: 900 } });
    page = await browser.newPage();
    page.setDefaultTimeout(20000);
  });

  after(async () => {
    await browser?.close();
    await relay?.stop();
  });

  test("a code typed or pasted by hand leads to that room's join page; a wrong one is explained", async () => {
    const cases = [
      { typed: " abc-123 ", join: "ABC123" },
      { typed: "xy z9 8 7", join: "XYZ987" },
      { typed: `${webOrigin}/join?code=qx7k2m`, join: "QX7K2M" },
      { typed: "ab12", error: "That code is too short" },
      { typed: "abc-1234", error: "That code is too long" },
      { typed: "   ", error: "Enter the room code first." },
    ];
    // Only where the form leads is checked here, not the join page itself.
    const joinPage = `${webOrigin}/join?**`;
    await page.route(joinPage, (route) =>
      route.fulfill({ contentType: "text/html", body: '<!doctype html><link rel="icon" href="data:,"><title>join</title>' }),
    );
    for (const c of cases) {
      await page.goto(`${webOrigin}/`);
      await page.fill("#room-code", c.typed);
      await page.press("#room-code", "Enter");
      if (c.join) {
        await page.waitForURL(`${webOrigin}/join?code=${c.join}`);
      } else {
        const error = page.locator("#room-code-error");
        await error.waitFor({ state: "visible" });
        assert.match(await error.textContent(), new RegExp(c.error), c.typed);
        assert.equal(page.url(), `${webOrigin}/`, c.typed);
        assert.equal(await page.getAttribute("#room-code", "aria-invalid"), "true");
      }
    }
    await page.unroute(joinPage);
    assert.deepEqual(browser.unexpectedProblems(bridgeAbsent), []);
  });

  test("without the host app the page says so and how to start it, then finds the app when it starts", async () => {
    await page.goto(`${webOrigin}/`);
    const absent = page.locator("#host-absent");
    await absent.waitFor({ state: "visible" });
    assert.match(await absent.textContent(), /isn’t running on this computer/);
    assert.match(await absent.textContent(), /run velmora in a terminal/);
    assert.equal(await page.locator("#start").isVisible(), false);
    await screenshot(page, "web-home-no-app.png");
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, "web-home-no-app-phone.png");
    await page.setViewportSize({ width: 900, height: 900 });

    const app = await startHostApp(hostAppPath, { logPath: join(artifacts, "web-home-host-found.log") });
    try {
      // The page backs off while the app is absent, so this may take a few seconds.
      await page.locator("#host-badge", { hasText: "Ready" }).waitFor({ timeout: 20000 });
      assert.equal(await page.locator("#host-message").textContent(), "Ready to share this Mac’s sound.");
      assert.equal(await page.locator("#start").isEnabled(), true);
    } finally {
      const exit = await app.stop();
      assert.deepEqual(exit, { code: 0, signal: null });
    }
    await absent.waitFor({ state: "visible", timeout: 20000 });
    assert.deepEqual(browser.unexpectedProblems(bridgeAbsent), []);
  });

  test("a page from another origin is refused by the bridge and told why", async () => {
    const app = await startHostApp(hostAppPath, { logPath: join(artifacts, "web-home-host-refused.log") });
    const foreign = await browser.context.newPage();
    try {
      // Same relay, same files; "localhost" is a different origin from the one the app trusts.
      await foreign.goto(`http://localhost:${relayPort}/`);
      const refused = foreign.locator("#host-refused");
      await refused.waitFor({ state: "visible" });
      assert.match(await refused.textContent(), /doesn’t take requests from this page/);
      assert.equal(await foreign.locator("#start").isVisible(), false);
      await screenshot(foreign, "web-home-refused.png");
      assert.equal((await bridgeStatus()).state, "idle");
      assert.doesNotMatch(app.output, /bridge \/start/);
      assert.deepEqual(browser.unexpectedProblems((p) => bridgeAbsent(p) || bridgeRefusing(p)), []);
    } finally {
      await foreign.close();
      await app.stop();
    }
  });

  test(
    "Start opens a room through the real bridge, the page shows it sharing with its code, Mute toggles, Stop ends it",
    { skip: whyNoSoundSession() ?? false },
    async () => {
      const app = await startHostApp(hostAppPath, { logPath: join(artifacts, "web-home-host-sharing.log") });
      const seen = browser.unexpectedProblems().length;
      try {
        await page.goto(`${webOrigin}/`);
        await badge(page).filter({ hasText: "Ready" }).waitFor();
        assert.equal(await page.locator("#host-message").textContent(), "Ready to share this Mac’s sound.");
        assert.equal(await page.locator("#stop").isVisible(), false);
        assert.equal(await page.locator("#mute").isVisible(), false);
        await screenshot(page, "web-home-ready.png");

        await page.click("#start");
        await app.waitForOutput("bridge /start phase=ready");
        await badge(page).filter({ hasText: /^Sharing$/ }).waitFor({ timeout: 30000 });
        const status = await bridgeStatus();
        assert.equal(status.state, "sharing");
        const shown = await page.locator("#host-room-code").textContent();
        assert.equal(shown, `${status.roomCode.slice(0, 3)}-${status.roomCode.slice(3)}`);
        assert.equal(await page.getAttribute("#host-invite", "href"), `${webOrigin}/join?code=${status.roomCode}`);
        assert.equal(await page.locator("#host-message").textContent(), "This Mac’s sound is live.");
        assert.equal(await page.locator("#start").isVisible(), false);
        // The room is open on the relay the page came from, with the app's worker as its host.
        const load = await health();
        assert.equal(load.rooms, 1);
        assert.equal(load.hosts, 1);
        await screenshot(page, "web-home-sharing.png");
        await page.emulateMedia({ colorScheme: "dark" });
        await screenshot(page, "web-home-sharing-dark.png");
        await page.emulateMedia({ colorScheme: "light" });

        await page.click("#mute");
        await badge(page).filter({ hasText: "Muted for listeners" }).waitFor();
        assert.equal((await bridgeStatus()).muted, true);
        assert.equal(await page.locator("#mute").textContent(), "Unmute for Listeners");
        await page.click("#mute");
        await badge(page).filter({ hasText: /^Sharing$/ }).waitFor();
        assert.equal((await bridgeStatus()).muted, false);

        await page.click("#stop");
        await badge(page).filter({ hasText: "Ready" }).waitFor({ timeout: 20000 });
        assert.equal(
          await page.locator("#host-message").textContent(),
          "This Mac’s sound is back to normal. Start again whenever you’re ready.",
        );
        assert.equal(await page.locator("#host-room").isVisible(), false);
        await waitFor(async () => (await health())?.hosts === 0, { timeoutMs: 10000, what: "the room's host to leave" });
        assert.deepEqual(browser.unexpectedProblems().slice(seen), []);
      } finally {
        const exit = await app.stop();
        assert.deepEqual(exit, { code: 0, signal: null }, app.output);
      }
    },
  );
});
