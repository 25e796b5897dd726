// Debian's Firefox ESR, headless through WebDriver BiDi (puppeteer-core; playwright-core cannot
// drive a stock Firefox), behind the part of playwright's Page API the page tests use, so the
// same test runs in either browser. Firefox has no fake audio output: it plays into the sound
// server of the session the tests run in (scripts/pipewire-test-session), whose null sink keeps
// the machine's speakers out of it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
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

/// playwright's waitForSelector states as puppeteer's options.
const selectorState = { visible: { visible: true }, hidden: { hidden: true }, attached: {}, detached: { hidden: true } };

/// The page API of support/browser.mjs's chromium pages, over a puppeteer page.
function adapt(page) {
  return {
    raw: page,
    keyboard: page.keyboard,
    url: () => page.url(),
    on: (event, handler) => page.on(event, handler),
    goto: (url) => page.goto(url),
    click: (selector) => page.click(selector),
    focus: (selector) => page.focus(selector),
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    async addInitScript(script) {
      await page.evaluateOnNewDocument(typeof script === "function" ? script : script.content);
    },
    async waitForFunction(fn, arg, { timeout = 30000, polling = "raf" } = {}) {
      return page.waitForFunction(fn, { timeout, polling }, arg);
    },
    async waitForSelector(selector, { state = "visible", timeout = 30000 } = {}) {
      return page.waitForSelector(selector, { ...selectorState[state], timeout });
    },
    textContent: (selector) => page.$eval(selector, (e) => e.textContent),
    isDisabled: (selector) => page.$eval(selector, (e) => e.disabled === true),
    isHidden: (selector) =>
      page.$eval(selector, (e) => {
        const box = e.getBoundingClientRect();
        return e.hidden || getComputedStyle(e).visibility === "hidden" || box.width === 0 || box.height === 0;
      }),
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
