// A real nats-server with JetStream on a free loopback port, for relays that share rooms. It
// can be stopped and started again on the same port, as an operator's restart would.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { freePort, waitForOutput } from "./relay.mjs";

export const natsServerPath = process.env.VELMORA_NATS_SERVER || "/usr/sbin/nats-server";

/// Starts the server and resolves once it says it is ready. `pause()` ends the process and
/// `resume()` starts it again on the same port; `stop()` ends it and its files.
export async function startNatsServer() {
  const port = await freePort();
  const storeDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-nats-"));
  let child = null;
  let exited = Promise.resolve();
  const run = async () => {
    child = spawn(natsServerPath, ["-js", "-a", "127.0.0.1", "-p", String(port), "-sd", storeDir], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    exited = new Promise((resolve) => child.once("exit", resolve));
    await waitForOutput(child, "Server is ready", { name: "nats-server", timeoutMs: 15000 });
  };
  const end = async () => {
    if (child && child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
    await exited;
  };
  await run();
  return {
    url: `nats://127.0.0.1:${port}`,
    pause: end,
    resume: run,
    async stop() {
      await end();
      fs.rmSync(storeDir, { recursive: true, force: true });
    },
  };
}
