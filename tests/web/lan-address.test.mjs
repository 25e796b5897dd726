// scripts/lan-address, which picks the address `scripts/run --lan` sends phones to, run inside
// network namespaces the test makes (it needs root), so each case has the routes it names.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import { makePhoneNetwork } from "./support/netns.mjs";
import { repoRoot } from "./support/relay.mjs";

const script = path.join(repoRoot, "scripts/lan-address");

// `network`: how the namespace is set up; `args` and `out` from its addresses; `error`: the
// one sentence on standard error when it must fail.
const cases = [
  { name: "a default route: its source address", network: {}, args: () => [], out: (n) => n.phoneAddress },
  {
    name: "no default route",
    network: { defaultRoute: false },
    args: () => [],
    error: /^velmora: this machine has no default route, .* --lan=ADDRESS\.$/,
  },
  {
    name: "a default route from a public address",
    network: { subnet: "198.51.100" },
    args: () => [],
    error: /^velmora: this machine's address on its default route, 198\.51\.100\.2, is not a private network address .*--lan=ADDRESS\.$/,
  },
  // Where the private ranges end: 100.64/10 is private to a carrier, 172.32 no longer is.
  { name: "a default route from a shared address (100.64/10)", network: { subnet: "100.127.7" }, args: () => [], out: (n) => n.phoneAddress },
  {
    name: "a default route from just past 172.16/12",
    network: { subnet: "172.32.7" },
    args: () => [],
    error: /^velmora: this machine's address on its default route, 172\.32\.7\.2, is not a private network address/,
  },
  { name: "an address of its own, chosen", network: { defaultRoute: false }, args: (n) => [n.phoneAddress], out: (n) => n.phoneAddress },
  {
    name: "a chosen address that is not this machine's",
    network: {},
    args: (n) => [n.hostAddress],
    error: /^velmora: 10\.231\.\d+\.1 is not an address of this machine/,
  },
  {
    name: "a chosen public address of its own",
    network: { subnet: "198.51.100" },
    args: (n) => [n.phoneAddress],
    error: /^velmora: 198\.51\.100\.2 is not a private network address/,
  },
  { name: "a chosen loopback address", network: {}, args: () => ["127.0.0.1"], error: /^velmora: 127\.0\.0\.1 is not a private network address/ },
  { name: "a chosen address that is no address", network: {}, args: () => ["192.168.1.256"], error: /^velmora: “192\.168\.1\.256” is not an IPv4 address/ },
  { name: "two addresses", network: {}, args: (n) => [n.phoneAddress, n.phoneAddress], error: /^velmora: lan-address takes at most one address/ },
];

for (const c of cases) {
  test(`lan-address, ${c.name}`, async (t) => {
    const network = await makePhoneNetwork(c.network);
    t.after(() => network.close());
    const { code, stdout, stderr } = await network.exec(script, c.args(network));
    if (c.out) {
      assert.deepEqual({ code, stdout, stderr }, { code: 0, stdout: `${c.out(network)}\n`, stderr: "" });
    } else {
      assert.equal(code, 1);
      assert.equal(stdout, "");
      assert.equal(stderr.split("\n").length, 2, `not one line: ${stderr}`);
      assert.match(stderr.trim(), c.error);
    }
  });
}
