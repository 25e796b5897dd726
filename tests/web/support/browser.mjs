// Debian's chromium, headless, through playwright-core, with every console error kept so a
// test can fail on it.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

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

/// A fresh browser with its own profile folder, removed again by close(). `executablePath`
/// replaces chromium by something that runs it (e.g. inside a network namespace); `extraArgs`
/// go to chromium after the usual ones.
export async function openBrowser({
  colorScheme = "light",
  viewport = { width: 1000, height: 760 },
  executablePath = chromiumPath,
  extraArgs = [],
} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [...flags, ...extraArgs],
    ignoreDefaultArgs: ["--mute-audio"],
    colorScheme,
    viewport,
  });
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
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    context,
    /// The profile folder, which names this browser's processes among others'.
    profile,
    consoleErrors,
    /// Console errors and uncaught exceptions, less those `expected` accepts.
    unexpectedProblems(expected = () => false) {
      return problems.filter((problem) => !expected(problem));
    },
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
