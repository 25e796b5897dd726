// The real Velmora host app, started headless for a browser test: Qt's offscreen platform,
// private XDG folders (so no settings, single-instance socket or cache of the person running
// the tests is used), and the tests' PipeWire session for the worker it launches.
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, createWriteStream } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

export const BRIDGE_PORT = 43117;

/** Why the host app cannot share here, or null: its worker needs the tests' sound server. */
export function whyNoSoundSession() {
  if (process.env.VELMORA_TEST_PIPEWIRE !== "1" || !process.env.XDG_RUNTIME_DIR) {
    return "needs the tests' PipeWire session (eval \"$(scripts/pipewire-test-session start DIR)\")";
  }
  return null;
}

/**
 * GET /status as a local tool would send it (Host header, no Origin): the parsed body, or null
 * when nothing answers on the bridge port.
 */
export function bridgeStatus() {
  return new Promise((resolve) => {
    const req = request(
      { host: "127.0.0.1", port: BRIDGE_PORT, path: "/status", headers: { Host: `localhost:${BRIDGE_PORT}` }, timeout: 2000 },
      (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (chunk) => (body += chunk));
        res.on("end", () => {
          try {
            resolve(JSON.parse(body));
          } catch {
            resolve(null);
          }
        });
      },
    );
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve(null));
    req.end();
  });
}

export async function waitFor(probe, { timeoutMs, intervalMs = 100, what }) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/**
 * Starts `executable` (a velmora build) as the host app and waits until its bridge answers.
 * Refuses to start when something already answers on the bridge port: the test would then talk
 * to that other app. `logPath` receives the app's output; `env` adds to its environment (its
 * relay and web origin for one run, say).
 */
export async function startHostApp(executable, { logPath, env: extraEnv = {} } = {}) {
  if (await bridgeStatus()) {
    throw new Error(`something already answers on 127.0.0.1:${BRIDGE_PORT}; quit the Velmora app running there`);
  }
  const home = mkdtempSync(join(tmpdir(), "velmora-web-host-"));
  const dirs = {};
  for (const name of ["config", "data", "cache", "state", "runtime"]) {
    dirs[name] = join(home, name);
    mkdirSync(dirs[name], { mode: 0o700 });
  }
  const env = {
    ...process.env,
    QT_QPA_PLATFORM: "offscreen",
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    XDG_STATE_HOME: dirs.state,
    XDG_RUNTIME_DIR: dirs.runtime,
    ...extraEnv,
  };
  // The runtime folder is private, the sound server is the test session's.
  if (process.env.XDG_RUNTIME_DIR) env.PIPEWIRE_RUNTIME_DIR = process.env.XDG_RUNTIME_DIR;

  const child = spawn(executable, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  if (logPath) mkdirSync(dirname(logPath), { recursive: true });
  const log = logPath ? createWriteStream(logPath) : null;
  let output = "";
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding("utf8");
    stream.on("data", (chunk) => {
      output += chunk;
      log?.write(chunk);
    });
  }
  let exit = null;
  exited.then((e) => (exit = e));

  const app = {
    get output() {
      return output;
    },
    /** Resolves once the app has written `text` (a diagnostic line, a worker status line). */
    waitForOutput(text, timeoutMs = 10000) {
      return waitFor(() => output.includes(text), { timeoutMs, what: `"${text}" in the host app's output` });
    },
    /** SIGTERM, as at logout: the app ends a live room in order. The exit, or null if killed. */
    async stop(timeoutMs = 15000) {
      if (!exit) child.kill("SIGTERM");
      const timer = new Promise((r) => setTimeout(r, timeoutMs, null));
      let result = await Promise.race([exited, timer]);
      if (!result) {
        child.kill("SIGKILL");
        await exited;
        result = null;
      }
      await new Promise((r) => (log ? log.end(r) : r()));
      rmSync(home, { recursive: true, force: true });
      return result;
    },
  };
  try {
    await waitFor(async () => {
      if (exit) throw new Error("the host app exited before its bridge answered");
      return bridgeStatus();
    }, {
      timeoutMs: 15000,
      what: "the host app's bridge",
    });
  } catch (error) {
    await app.stop();
    throw new Error(`${error.message}; host app ${exit ? `exited ${JSON.stringify(exit)}` : "running"}; output:\n${output}`);
  }
  return app;
}
