// Debian's chromium, headless, through playwright-core, or Debian's Firefox (support/firefox.mjs),
// with every console error kept so a test can fail on it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { openFirefox } from "./firefox.mjs";

/// The browsers the page tests that hold in both run in, each in a describe block of its own;
/// VELMORA_BROWSERS (comma-separated) picks some of them for a run by hand.
export const browsers = ["chromium", "firefox"].filter(
  (name) => !process.env.VELMORA_BROWSERS || process.env.VELMORA_BROWSERS.split(",").includes(name),
);

export const chromiumPath = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

// --disable-audio-output: chromium renders audio to a timed fake output, so a test never
// reaches the machine's speakers or sound server, and the output's timestamps are those of
// the browser alone (through PulseAudio on a null sink they jitter by ±10 ms).
const flags = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--autoplay-policy=no-user-gesture-required",
  "--disable-audio-output",
];

/// The pid of the network service of the chromium whose profile is `profile`. Chromium rewrites
/// its child processes' command lines into one string (and may do so for the browser process
/// too), so the profile and the service are looked for in the whole text.
function networkServiceOf(profile) {
  const services = fs
    .readdirSync("/proc")
    .filter((name) => /^\d+$/.test(name))
    .filter((pid) => {
      try {
        const text = `${fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ")} `;
        return text.includes(`--user-data-dir=${profile} `) && text.includes("network.mojom.NetworkService");
      } catch {
        return false; // gone meanwhile
      }
    });
  if (services.length !== 1) throw new Error(`chromium with this profile has ${services.length} network service processes`);
  return Number(services[0]);
}

/// A fresh browser with its own profile folder, removed again by close(). `executablePath`
/// replaces chromium by something that runs it (e.g. inside a network namespace); `extraArgs`
/// go to chromium after the usual ones. `realOutput`: chromium plays into the sound server its
/// environment names (the tests' PipeWire session) instead of its fake output.
export async function openBrowser({
  browser = "chromium",
  colorScheme = "light",
  viewport = { width: 1000, height: 760 },
  executablePath,
  extraArgs = [],
  realOutput = false,
} = {}) {
  // The texts alone, and each with the address it came from (a refused fetch names the
  // address it could not reach), for tests that expect some errors and no others.
  const consoleErrors = [];
  const problems = [];
  const note = (text, url) => {
    consoleErrors.push(text);
    problems.push({ text, url });
  };
  const watch = (page) => {
    page.on("console", (message) => {
      if (message.type() === "error") note(message.text(), message.location()?.url ?? "");
    });
    page.on("pageerror", (error) => note(String(error), ""));
  };
  const handle = {
    name: browser,
    consoleErrors,
    /// Console errors and uncaught exceptions, less those `expected` accepts.
    unexpectedProblems(expected = () => false) {
      return problems.filter((problem) => !expected(problem));
    },
  };
  if (browser === "firefox") {
    return { ...handle, ...(await openFirefox({ colorScheme, viewport, executablePath, watch })) };
  }
  if (browser !== "chromium") throw new Error(`no browser called ${browser}: chromium or firefox`);

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: executablePath ?? chromiumPath,
    headless: true,
    args: [...flags.filter((flag) => !(realOutput && flag === "--disable-audio-output")), ...extraArgs],
    ignoreDefaultArgs: ["--mute-audio"],
    colorScheme,
    viewport,
  });
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    ...handle,
    context,
    /// The profile folder, which names this browser's processes among others'.
    profile,
    /// The pid of the process that owns the browser's sockets.
    networkProcess: () => networkServiceOf(profile),
    async newPage() {
      const existing = context.pages().find((page) => page.url() === "about:blank");
      return existing ?? context.newPage();
    },
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

/// Where tests leave screenshots for people: CTest names the folder, by hand build/.
export function artifactsDir() {
  const dir =
    process.env.VELMORA_TEST_ARTIFACTS ||
    path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../../build/test-artifacts");
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
