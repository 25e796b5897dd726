// The tests' ear at the sound server: velmora_speakers_recorder (tests/platform/audio) records
// the "speakers" null sink's monitor and times each click by the sound server's clock, which is
// CLOCK_MONOTONIC in ms, as the relay's clock is on the same machine.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { repoRoot } from "./relay.mjs";

export function recorderExecutable() {
  return (
    process.env.VELMORA_SPEAKERS_RECORDER ||
    path.join(repoRoot, "build/tests/platform/audio/velmora_speakers_recorder")
  );
}

/// Why chromium cannot play into the tests' sound server here, or null. Only a run without the
/// session (by hand) is told why; where scripts/test provided one, whatever is missing fails.
export function whyNoSpeakers() {
  if (process.env.VELMORA_TEST_PIPEWIRE !== "1") {
    return "needs the tests' PipeWire session (source the env of scripts/pipewire-test-session start DIR)";
  }
  return null;
}

export class SpeakersRecorder {
  /// Starts recording; resolves once the sink's monitor delivers sound.
  static async start() {
    if (!process.env.PULSE_SERVER || !process.env.XDG_RUNTIME_DIR) {
      throw new Error("chromium needs PULSE_SERVER and XDG_RUNTIME_DIR of the tests' sound session");
    }
    if (!fs.existsSync(recorderExecutable())) throw new Error(`no ${recorderExecutable()}: build velmora_speakers_recorder`);
    const recorder = new SpeakersRecorder();
    await recorder.next("recording", 15000);
    return recorder;
  }

  constructor() {
    this.child = spawn(recorderExecutable(), [], {
      stdio: ["pipe", "pipe", "pipe"],
      env: { ...process.env, PIPEWIRE_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR },
    });
    this.stderr = "";
    this.child.stderr.on("data", (data) => (this.stderr += data));
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      this.lines.push(JSON.parse(line));
      this.waiters = this.waiters.filter((wake) => !wake());
    });
    this.exited = new Promise((resolve) => this.child.once("exit", resolve));
  }

  /// The next line that has `key`, or a failure that says what the recorder printed.
  next(key, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the speakers' recorder said no ${key}: ${this.stderr}`)), timeoutMs);
      const look = () => {
        const at = this.lines.findIndex((line) => key in line || "error" in line);
        if (at < 0) return false;
        const [line] = this.lines.splice(at, 1);
        clearTimeout(timer);
        if ("error" in line) reject(new Error(`the speakers' recorder: ${line.error}`));
        else resolve(line);
        return true;
      };
      if (!look()) this.waiters.push(look);
      this.exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`the speakers' recorder exited: ${this.stderr}`));
      });
    });
  }

  /// Its clock now (CLOCK_MONOTONIC ms).
  async nowMs() {
    this.child.stdin.write("now\n");
    return (await this.next("nowMs")).nowMs;
  }

  /// The clicks the sink played at or after `fromMs`: { serverClockMs, sinkCountMs, height }.
  async clicks(fromMs = 0) {
    this.child.stdin.write(`clicks ${fromMs}\n`);
    return (await this.next("clicks", 30000)).clicks;
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}
