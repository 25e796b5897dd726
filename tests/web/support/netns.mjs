// A second host on this machine: a network namespace (the "phone") joined to the root
// namespace by a veth pair, the root side 10.231.N.1/24 and the phone side 10.231.N.2/24, on a
// /24 no interface here uses yet. Private to this machine: nothing of it reaches any other.
// Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN); without it, it fails with a sentence saying so.
import { execFile } from "node:child_process";
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import { chromiumPath } from "./browser.mjs";

const run = promisify(execFile);

async function ip(...args) {
  try {
    return (await run("ip", args)).stdout;
  } catch (error) {
    throw new Error(`ip ${args.join(" ")}: ${(error.stderr || error.message).trim()}`);
  }
}

let made = 0;

/// A /24 under 10.231/16 that no interface of the root namespace is on.
async function freeSubnet() {
  const used = await ip("-4", "-o", "addr", "show");
  const start = process.pid % 250;
  for (let i = 0; i < 250; i++) {
    const n = ((start + i) % 250) + 1;
    if (!used.includes(` 10.231.${n}.`)) return `10.231.${n}`;
  }
  throw new Error("every 10.231.N.0/24 is in use on this machine");
}

/**
 * Makes the namespace and the veth pair. `defaultRoute` (default true) gives the phone a default
 * route through the root side, as a home router would; `subnet` ("198.51.100", say) replaces
 * the free 10.231.N. Call close() in a finally: it removes the namespace, which takes its end
 * of the pair and so the pair.
 */
export async function makePhoneNetwork({ defaultRoute = true, subnet: chosen } = {}) {
  if (process.getuid?.() !== 0) {
    throw new Error("this test builds a network namespace and a veth pair, which needs root; run it as root");
  }
  const tag = `${process.pid % 100000}x${made++}`;
  const ns = `velmora-phone-${tag}`;
  const hostIf = `vlm${tag}h`;
  const phoneIf = `vlm${tag}p`;
  const subnet = chosen ?? (await freeSubnet());
  const network = {
    ns,
    hostIf,
    phoneIf,
    hostAddress: `${subnet}.1`,
    phoneAddress: `${subnet}.2`,
    scripts: null,
    /** Runs `command` inside the namespace: { code, stdout, stderr }, never throwing on exit. */
    async exec(command, args = [], options = {}) {
      try {
        const { stdout, stderr } = await run("ip", ["netns", "exec", ns, command, ...args], options);
        return { code: 0, stdout, stderr };
      } catch (error) {
        if (typeof error.code !== "number") throw error;
        return { code: error.code, stdout: error.stdout, stderr: error.stderr };
      }
    },
    /** A chromium that runs inside the namespace, for playwright's executablePath. */
    chromium() {
      if (!this.scripts) this.scripts = mkdtempSync(join(tmpdir(), "velmora-phone-"));
      const wrapper = join(this.scripts, "chromium");
      writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${ns}' '${chromiumPath}' "$@"\n`);
      chmodSync(wrapper, 0o755);
      return wrapper;
    },
    async close() {
      if (this.scripts) rmSync(this.scripts, { recursive: true, force: true });
      await ip("netns", "delete", ns).catch(() => {});
      // Gone with the namespace's end; this is for a set-up that failed before the move.
      await ip("link", "delete", hostIf).catch(() => {});
    },
  };
  try {
    await ip("netns", "add", ns);
  } catch (error) {
    throw new Error(`this machine refuses to make a network namespace (${error.message}); the test needs root and a kernel that allows namespaces`);
  }
  try {
    await ip("link", "add", hostIf, "type", "veth", "peer", "name", phoneIf);
    await ip("link", "set", phoneIf, "netns", ns);
    await ip("addr", "add", `${network.hostAddress}/24`, "dev", hostIf);
    await ip("link", "set", hostIf, "up");
    await ip("-n", ns, "link", "set", "lo", "up");
    await ip("-n", ns, "addr", "add", `${network.phoneAddress}/24`, "dev", phoneIf);
    await ip("-n", ns, "link", "set", phoneIf, "up");
    if (defaultRoute) await ip("-n", ns, "route", "add", "default", "via", network.hostAddress);
    await untilSettled(network);
  } catch (error) {
    await network.close();
    throw error;
  }
  return network;
}

/// A network that has just come up changes once more when IPv6's duplicate-address check on
/// the link ends (about 1.3 s after it), and a browser then drops the requests it has in flight
/// (ERR_NETWORK_CHANGED: a join page left at "Loading…", seen in 3 of 14 slow-link runs side by
/// side). Like a phone that joined its network before its owner opens a link, the phone is ready
/// once its link-local address is: at once where the phone has no IPv6.
async function untilSettled(network) {
  const ipv6 = await network.exec("cat", [`/proc/sys/net/ipv6/conf/${network.phoneIf}/disable_ipv6`]);
  if (ipv6.code !== 0 || ipv6.stdout.trim() === "1") return;
  const deadline = Date.now() + 10000;
  for (;;) {
    const shown = await ip("-n", network.ns, "-6", "-o", "addr", "show", "dev", network.phoneIf, "scope", "link");
    if (shown.includes("inet6") && !/tentative/.test(shown)) return;
    if (Date.now() > deadline) {
      throw new Error(`the phone's link ${network.phoneIf} still has no usable IPv6 link-local address after 10 s: ${shown.trim() || "none"}`);
    }
    await sleep(50);
  }
}
