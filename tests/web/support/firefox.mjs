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
  // Through ALSA (pipewire-alsa) into the tests' sound server, not through PulseAudio: there
  // the browser process's audio thread at times waits for libpulse's lock for good (seen in 4
  // of 6 runs of the state suite, the thread in rt_mutex_schedule), and a page's first
  // AudioContext waits on that thread from the page's main thread, so the page answers no
  // script call again. Through ALSA: no such wait in 6 runs.
  "media.cubeb.backend": "alsa",
  // The rate and latency the page's first AudioContext would otherwise ask the device for,
  // from the page's main thread.
  "media.cubeb.force_sample_rate": 48000,
  "media.cubeb_latency_mtg_frames": 512,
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

/// `fn` made to return its result as one JSON string. Firefox hands a returned object over
/// as WebDriver BiDi remote values, built value by value in the page: the tap's report took
/// 1.5–2 s that way after two minutes of listening; as a string it is one value.
function returningJson(fn) {
  return new Function(
    "arg",
    `return Promise.resolve((${fn})(arg)).then((v) => (v === undefined ? undefined : JSON.stringify(v)));`,
  );
}

/// A script call the browser left unanswered for `callDeadlineMs`.
class Unanswered extends Error {}

/// A page whose main thread waits on the browser's audio answers no script call (see the
/// backend pref above); should a call still go unanswered, it is given up after this (ms)…
const callDeadlineMs = 5000;
/// …and a call that only reads the page is asked again, up to this many times in all.
const readTries = 4;

function withDeadline(promise, what) {
  promise.catch(() => {}); // its late failure is no one's
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Unanswered(`Firefox left ${what} unanswered for ${callDeadlineMs} ms`)), callDeadlineMs);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

/// `fn(arg)` in the page, its result as JSON, given up when unanswered; asked again if `read`.
async function evaluateIn(page, fn, arg, { read = true } = {}) {
  const what = `a call of ${String(fn).slice(0, 60).replace(/\s+/g, " ")}`;
  for (let attempt = 1; ; attempt++) {
    const started = Date.now();
    try {
      const call =
        typeof fn === "function"
          ? page.evaluate(returningJson(fn), arg).then((text) => (text === undefined ? undefined : JSON.parse(text)))
          : page.evaluate(fn, arg);
      const value = await withDeadline(call, what);
      if (trace && Date.now() - started > 1000) trace("slow", Date.now() - started, "ms", what);
      return value;
    } catch (error) {
      trace?.("fail", Date.now() - started, "ms", what, error.message);
      if (!(error instanceof Unanswered) || !read || attempt >= readTries) throw error;
    }
  }
}

/// The page API of support/browser.mjs's chromium pages, over a puppeteer page.
function adapt(page) {
  return {
    raw: page,
    keyboard: page.keyboard,
    url: () => page.url(),
    on: (event, handler) => page.on(event, handler),
    /// Loads `url` and waits until the new document answers. When Firefox leaves it
    /// unanswering (it then answers no call at all, seen in about one load in thirty on a busy
    /// machine), the page is loaded again, as a person would reload a page that hangs.
    async goto(url) {
      for (let attempt = 1; ; attempt++) {
        await page.goto(url);
        try {
          await this.waitForFunction(() => document.readyState === "complete", undefined, { timeout: 10000 });
          return;
        } catch (error) {
          if (attempt >= 3) throw error;
          trace?.("loading again", url, error.message);
        }
      }
    },
    /// Where a person would click: the element's centre, found by reads that may be asked
    /// again, then one press of the mouse there.
    async click(selector) {
      await this.waitForSelector(selector);
      const at = await evaluateIn(
        page,
        (s) => {
          const e = document.querySelector(s);
          e.scrollIntoView({ block: "center", inline: "center" });
          const box = e.getBoundingClientRect();
          return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
        },
        selector,
      );
      await page.mouse.click(at.x, at.y);
    },
    focus: (selector) => evaluateIn(page, (s) => document.querySelector(s).focus(), selector),
    /// The tests' page calls read the page, or set a flag or suspend the context, which may
    /// run twice alike.
    evaluate: (fn, arg) => evaluateIn(page, fn, arg),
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
        // A page that is navigating has no realm to ask for a moment, and an unanswered call
        // is one poll lost: asked again.
        const value = await evaluateIn(page, fn, arg, { read: false }).catch((error) => {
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
    textContent: (selector) => evaluateIn(page, (s) => document.querySelector(s).textContent, selector),
    isDisabled: (selector) => evaluateIn(page, (s) => document.querySelector(s).disabled === true, selector),
    isHidden: (selector) => evaluateIn(page, isHidden, selector),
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
