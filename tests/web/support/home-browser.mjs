// Debian's chromium, headless, driven by playwright-core, with a fresh profile each time. Every
// console error and uncaught exception of the page is collected, so a test can fail on the ones
// it did not expect.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const CHROMIUM = process.env.VELMORA_CHROMIUM || "/usr/bin/chromium";

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "velmora-web-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 900, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  const problems = [];
  const watch = (page) => {
    page.on("console", (message) => {
      if (message.type() === "error") {
        problems.push({ text: message.text(), url: message.location()?.url ?? "" });
      }
    });
    page.on("pageerror", (error) => problems.push({ text: `uncaught: ${error.message}`, url: "" }));
  };
  context.pages().forEach(watch);
  context.on("page", watch);
  return {
    context,
    async newPage() {
      const page = context.pages().find((p) => p.url() === "about:blank") ?? (await context.newPage());
      return page;
    },
    /** Console errors and uncaught exceptions, less those `expected` accepts. */
    unexpectedProblems(expected = () => false) {
      return problems.filter((problem) => !expected(problem));
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
