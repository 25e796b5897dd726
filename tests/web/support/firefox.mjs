// Debian's Firefox ESR, headless through WebDriver BiDi (puppeteer-core; playwright-core cannot
// drive a stock Firefox), behind the part of playwright's Page API the page tests use, so the
// same test runs in either browser. Firefox has no fake audio output: it plays into the sound
// server of the session the tests run in (scripts/pipewire-test-session), whose null sink keeps
// the machine's speakers out of it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

import puppeteer from "puppeteer-core";

export const firefoxPath = process.env.VELMORA_FIREFOX || "/usr/bin/firefox-esr";

const prefs = (colorScheme) => ({
  // A listener's click on Listen is what lets a real page play; a test's click through BiDi is
  // one too, but the tap's own context and a reload must not wait for one.
  "media.autoplay.default": 0,
  "media.autoplay.block-webaudio": false,
  "media.autoplay.blocking_policy": 0,
  // Playwright's colorScheme: 0 dark, 1 light.
  "layout.css.prefers-color-scheme.content-override": colorScheme === "dark" ? 0 : 1,
  // Nothing of the machine's or the network's outside 127.0.0.1.
  "network.captive-portal-service.enabled": false,
  "network.connectivity-service.enabled": false,
  "app.update.enabled": false,
  "browser.safebrowsing.malware.enabled": false,
  "browser.safebrowsing.phishing.enabled": false,
  "datareporting.policy.dataSubmissionEnabled": false,
  "toolkit.telemetry.enabled": false,
});

/// playwright's isHidden: no element, or one not rendered.
function isHidden(selector) {
  const e = document.querySelector(selector);
  return !e || e.hidden || getComputedStyle(e).visibility === "hidden" || e.getClientRects().length === 0;
}

const trace = process.env.VELMORA_FIREFOX_TRACE ? (...a) => console.error(new Date().toISOString(), ...a) : null;
function traced(name, call) {
  if (!trace) return call();
  const started = Date.now();
  trace("call", name);
  return call().then(
    (v) => (trace("done", name, Date.now() - started, "ms"), v),
    (e) => {
      trace("fail", name, Date.now() - started, "ms", e.message);
      throw e;
    },
  );
}

/// The page API of support/browser.mjs's chromium pages, over a puppeteer page.
function adapt(page) {
  return {
    raw: page,
    keyboard: page.keyboard,
    url: () => page.url(),
    on: (event, handler) => page.on(event, handler),
    goto: (url) => traced(`goto ${url}`, () => page.goto(url)),
    click: (selector) => traced(`click ${selector}`, () => page.click(selector)),
    focus: (selector) => page.focus(selector),
    evaluate: (fn, arg) => traced(`evaluate ${String(fn).slice(0, 60).replace(/\s+/g, " ")}`, () => page.evaluate(fn, arg)),
    async addInitScript(script) {
      await page.evaluateOnNewDocument(typeof script === "function" ? script : script.content);
    },
    // Asked from here, one short call at a time: puppeteer's own waits leave a call open in the
    // page, and in Firefox such a call at times never returns, long after the wait gave up.
    async waitForFunction(fn, arg, { timeout = 30000, polling = 16 } = {}) {
      const deadline = Date.now() + timeout;
      const every = typeof polling === "number" ? polling : 16;
      let failed = null;
      for (;;) {
        // A page that is navigating has no realm to ask for a moment: asked again.
        const value = await traced(`poll ${String(fn).slice(0, 60).replace(/\s+/g, " ")}`, () => page.evaluate(fn, arg)).catch((error) => {
          failed = error;
          return false;
        });
        if (value) return value;
        if (Date.now() > deadline) {
          throw new Error(`waitForFunction: not true within ${timeout} ms${failed ? ` (${failed.message})` : ""}`);
        }
        await sleep(every);
      }
    },
    async waitForSelector(selector, { state = "visible", timeout = 30000 } = {}) {
      const want = state === "visible" || state === "attached";
      return this.waitForFunction(
        ({ selector: s, want: w, attachedOnly }) => {
          const e = document.querySelector(s);
          if (attachedOnly) return !!e === w;
          const shown = !!e && !e.hidden && getComputedStyle(e).visibility !== "hidden" && e.getClientRects().length > 0;
          return shown === w;
        },
        { selector, want, attachedOnly: state === "attached" || state === "detached" },
        { timeout, polling: 50 },
      );
    },
    textContent: (selector) => traced(`textContent ${selector}`, () => page.$eval(selector, (e) => e.textContent)),
    isDisabled: (selector) => page.$eval(selector, (e) => e.disabled === true),
    isHidden: (selector) => page.evaluate(isHidden, selector),
    screenshot: ({ path: file }) => page.screenshot({ path: file }),
    setViewportSize: ({ width, height }) => page.setViewport({ width, height }),
  };
}

/// A fresh Firefox with its own profile folder, with the handle openBrowser gives for chromium.
export async function openFirefox({ colorScheme, viewport, executablePath = firefoxPath, watch }) {
  if (!process.env.PULSE_SERVER) {
    // Without one Firefox makes no AudioContext run, and every test would fail far from here.
    throw new Error("Firefox needs a sound server: run inside scripts/pipewire-test-session (PULSE_SERVER is not set)");
  }
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-firefox-"));
  const browser = await puppeteer.launch({
    browser: "firefox",
    executablePath,
    headless: true,
    userDataDir: profile,
    defaultViewport: viewport,
    extraPrefsFirefox: prefs(colorScheme),
    // A call the browser never answers fails the test within its own time, not after 3 minutes.
    protocolTimeout: 60000,
  });
  const pages = new Map();
  const wrap = (page) => {
    if (!pages.has(page)) {
      const adapted = adapt(page);
      pages.set(page, adapted);
      watch(adapted);
    }
    return pages.get(page);
  };
  (await browser.pages()).forEach(wrap);
  return {
    browser,
    profile,
    /// The process that owns Firefox's sockets: the parent, as no socket process is enabled.
    networkProcess: () => browser.process().pid,
    async newPage() {
      const blank = (await browser.pages()).find((page) => page.url() === "about:blank");
      const page = wrap(blank ?? (await browser.newPage()));
      if (viewport) await page.raw.setViewport(viewport);
      return page;
    },
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
