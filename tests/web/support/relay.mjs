// A real velmora-relay on a free port of a loopback (or given) address, serving the
// repository's web/ folder.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { tapModulePath, tapModuleSource } from "./tap.mjs";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const pagesRoot = path.join(repoRoot, "web");

/// The pages as the relay serves them, plus the tap's worklet module (support/tap.mjs), which
/// the pages' Content-Security-Policy only lets a page load from its own origin. One copy per
/// test process, removed when it exits.
export const webRoot = (() => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-web-root-"));
  fs.cpSync(pagesRoot, root, { recursive: true });
  fs.writeFileSync(path.join(root, tapModulePath.slice(1)), tapModuleSource);
  process.on("exit", () => fs.rmSync(root, { recursive: true, force: true }));
  return root;
})();

/// The relay executable: CTest passes it in VELMORA_RELAY; by hand, the default build's.
export function relayExecutable() {
  return process.env.VELMORA_RELAY || path.join(repoRoot, "build/src/relayserver/velmora-relay");
}

export function freePort(host = "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/// Resolves once `child` has printed `text` (stdout or stderr); fails with all it printed when it
/// exits first or `timeoutMs` passes. `onOutput` sees every piece of output, before and after.
export function waitForOutput(child, text, { name, timeoutMs, onOutput = () => {} }) {
  let seen = "";
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start:\n${seen}`)), timeoutMs);
    const onData = (data) => {
      seen += data;
      onOutput(data);
      if (seen.includes(text)) {
        clearTimeout(timer);
        resolve();
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", () => {
      clearTimeout(timer);
      reject(new Error(`${name} exited:\n${seen}`));
    });
  });
}

export class Relay {
  constructor(port, extraArgs, host = "127.0.0.1") {
    this.port = port;
    this.extraArgs = extraArgs;
    this.host = host;
    this.origin = `http://${host}:${port}`;
    this.wsOrigin = `ws://${host}:${port}`;
    this.child = null;
    this.output = "";
  }

  /// Starts the relay and waits for its "listening" line (or fails with what it printed).
  async start() {
    const args = ["--listen", `${this.host}:${this.port}`, "--web-root", webRoot, "--threads", "1"];
    const child = spawn(relayExecutable(), [...args, ...this.extraArgs], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    this.exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    await waitForOutput(child, "listening on", {
      name: "relay",
      timeoutMs: 10000,
      onOutput: (data) => {
        this.output += data;
      },
    });
  }

  /// SIGINT, the relay's stop at once (SIGTERM would drain, waiting for hosts); resolves when
  /// it has exited.
  async stop() {
    if (!this.child) return;
    const child = this.child;
    this.child = null;
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGINT");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }

  /// Stops and starts again on the same port: every room is gone.
  async restart() {
    await this.stop();
    await this.start();
  }

  /// The relay's own health figures.
  async health() {
    const response = await fetch(`${this.origin}/healthz`);
    return response.json();
  }
}

/// A started relay; `extraArgs` are more command-line options (e.g. a short grace); `host` the
/// address it listens on.
export async function startRelay(extraArgs = [], { host = "127.0.0.1" } = {}) {
  const relay = new Relay(await freePort(host), extraArgs, host);
  await relay.start();
  return relay;
}
