// A real nats-server with JetStream on a free loopback port, for relays that share rooms.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { freePort, waitForOutput } from "./relay.mjs";

export const natsServerPath = process.env.VELMORA_NATS_SERVER || "/usr/sbin/nats-server";

/// Starts the server and resolves once it says it is ready; `stop()` ends it and its files.
export async function startNatsServer() {
  const port = await freePort();
  const storeDir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-nats-"));
  const child = spawn(natsServerPath, ["-js", "-a", "127.0.0.1", "-p", String(port), "-sd", storeDir], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  await waitForOutput(child, "Server is ready", { name: "nats-server", timeoutMs: 15000 });
  return {
    url: `nats://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      await exited;
      fs.rmSync(storeDir, { recursive: true, force: true });
    },
  };
}
