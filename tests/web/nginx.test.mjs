// Running your own relay behind nginx, as deploy/nginx/velmora-relay.conf sets it up: a real
// nginx started from that file (its ports, certificate and name replaced), TLS with a
// self-signed certificate that only the clients of this test trust, and the real velmora-relay
// behind it with the example's command line. Hosts and listeners go through wss://, the pages
// through https://; and the real capture worker streams through it when the e2e build and the
// tests' PipeWire session are there.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { after, before, describe, test } from "node:test";

import { whyNoSoundSession } from "./support/host.mjs";
import {
  findProgram,
  makeTempDir,
  relayOptionsFromExample,
  request,
  selfSignedCertificate,
  siteFromExample,
  socketClient,
  startNginx,
  upgrade,
} from "./support/nginx.mjs";
import { freePort, startRelay } from "./support/relay.mjs";

const node = process.execPath;

describe("velmora-relay behind nginx, set up by the example site file", () => {
  let dir;
  let tls;
  let relay;
  let nginx;
  let proxy;

  before(async () => {
    for (const program of ["nginx", "openssl"]) {
      if (!findProgram(program)) {
        throw new Error(`${program} is not installed: scripts/install-deps installs it (nginx-light, openssl)`);
      }
    }
    dir = makeTempDir();
    tls = selfSignedCertificate(dir);
    // The links the connection-cap test holds never join a room: the relay keeps them past its
    // 10 s handshake limit however slowly a busy machine opens them.
    relay = await startRelay([...relayOptionsFromExample(), "--handshake-timeout-ms", "120000"]);
    const [tlsPort, httpPort] = [await freePort(), await freePort()];
    const site = siteFromExample({ tlsPort, httpPort, relayPort: relay.port, cert: tls.cert, key: tls.key });
    nginx = await startNginx(findProgram("nginx"), dir, site, tlsPort);
    proxy = {
      https: `https://127.0.0.1:${tlsPort}`,
      wss: `wss://127.0.0.1:${tlsPort}`,
      http: `http://127.0.0.1:${httpPort}`,
    };
  });

  after(async () => {
    await nginx?.stop();
    await relay?.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("pages and health come through https as the relay serves them", async () => {
    const pages = [
      { name: "the listening page", path: "/join?code=ABC123" },
      { name: "the home page", path: "/" },
      { name: "a script of the listening page", path: "/join.js" },
      { name: "the style", path: "/style.css" },
    ];
    for (const { name, path } of pages) {
      const direct = await request(`${relay.origin}${path}`);
      const proxied = await request(`${proxy.https}${path}`, { ca: tls.pem });
      assert.equal(direct.status, 200, `${name}: the relay itself answers ${direct.status}`);
      assert.equal(proxied.status, 200, name);
      assert.equal(proxied.headers["content-type"], direct.headers["content-type"], name);
      assert.ok(proxied.body.equals(direct.body), `${name}: the body differs from the relay's`);
      assert.match(proxied.headers["strict-transport-security"] ?? "", /max-age=\d+/, name);
    }
    const join = await request(`${proxy.https}/join?code=ABC123`, { ca: tls.pem });
    assert.match(join.headers["content-type"], /^text\/html/);

    // From this machine, /healthz answers with the relay's figures.
    const health = await request(`${proxy.https}/healthz`, { ca: tls.pem });
    assert.equal(health.status, 200);
    assert.equal(JSON.parse(health.body).status, "ok");
  });

  test("plain http is sent to https, and only GETs go through", async () => {
    const redirect = await request(`${proxy.http}/join?code=ABC123`);
    assert.equal(redirect.status, 301);
    assert.equal(redirect.headers.location, "https://127.0.0.1/join?code=ABC123");
    for (const path of ["/join?code=ABC123", "/listen", "/healthz"]) {
      const post = await request(`${proxy.https}${path}`, { method: "POST", ca: tls.pem });
      assert.equal(post.status, 403, `POST ${path}`);
    }
  });

  test("a client that does not trust the certificate is refused", async () => {
    await assert.rejects(request(`${proxy.https}/join?code=ABC123`), /self[- ]signed|certificate/i);
  });

  test("nginx names each client to the relay and caps connections per client", async () => {
    const held = [];
    const open = async (localAddress, count) => {
      const answers = [];
      for (let i = 0; i < count; i++) {
        const answer = await upgrade(`${proxy.https}/listen`, { ca: tls.pem, localAddress });
        if (answer.socket) held.push(answer.socket);
        answers.push(answer.status);
      }
      return answers;
    };
    try {
      // Two clients with 40 links each: 80 links from nginx's 127.0.0.1 at the relay, which
      // counts each client's under the address nginx's X-Forwarded-For names.
      const first = await open("127.0.0.1", 40);
      const second = await open("127.0.0.2", 40);
      assert.deepEqual([...first, ...second], Array(80).fill(101));
      assert.ok((await relay.health()).connections >= 80);
      // One client past 64 links is refused by nginx.
      const more = await open("127.0.0.1", 25);
      assert.deepEqual(more, [...Array(24).fill(101), 503]);
    } finally {
      for (const socket of held) socket.destroy();
    }
  });

  test("every frame reaches a listener through nginx, in order and byte for byte, across a host resume", async (t) => {
    const figures = {};
    for (const [name, origin, caFile] of [
      ["direct", relay.wsOrigin, undefined],
      ["through nginx", proxy.wss, tls.cert],
    ]) {
      const client = socketClient(node, {
        mode: "stream",
        hostOrigin: origin,
        listenOrigin: origin,
        frames: 300,
        resumeAfter: 150,
      }, { caFile });
      const result = await client.next("streamed", 90000);
      figures[name] = result;
      assert.equal(result.firstMismatch, null, `${name}: ${JSON.stringify(result.firstMismatch)}`);
      assert.equal(result.received, result.sent, `${name}: frames received / sent`);
      assert.deepEqual(result.hostStatus, ["disconnected", "connected"], name);
      assert.equal(result.ended, "host-ended", name);
    }
    for (const [name, r] of Object.entries(figures)) {
      t.diagnostic(
        `${name}: ${r.received}/${r.sent} frames, host to listener median ${r.delayMs.median.toFixed(2)} ms, ` +
          `p95 ${r.delayMs.p95.toFixed(2)} ms, max ${r.delayMs.max.toFixed(2)} ms`,
      );
    }
  });

  test("the real capture worker streams through nginx, trusting the certificate in its own environment", async (t) => {
    const worker = process.env.VELMORA_E2E_WORKER;
    if (!worker) return t.skip("needs the e2e build of the app (scripts/build --e2e)");
    const noSound = whyNoSoundSession();
    if (noSound) return t.skip(noSound);

    const child = spawn(worker, ["--velmora-capture-worker"], {
      env: { ...process.env, VELMORA_RELAY_URL: proxy.wss, SSL_CERT_FILE: tls.cert },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let transcript = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (d) => (transcript += d));
    const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    const lineMatching = async (pattern, timeoutMs) => {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const match = transcript.match(pattern);
        if (match) return match;
        if (Date.now() > deadline || child.exitCode !== null) {
          throw new Error(`no ${pattern} from the worker within ${timeoutMs} ms:\n${transcript}`);
        }
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    let listeners;
    try {
      const [, code] = await lineMatching(/^VELMORA_STREAM_ROOM code=([A-Z0-9]{6}) room=\S+$/m, 30000);
      // One listener through nginx and one straight at the relay, in the worker's room: the
      // frames that reach both must be the same bytes.
      listeners = socketClient(node, {
        mode: "listen",
        code,
        origins: [proxy.wss, relay.wsOrigin],
        frames: 100,
      }, { caFile: tls.cert });
      await listeners.next("joined", 15000);
      await lineMatching(/^VELMORA_LISTENERS count=2$/m, 15000);
      const frames = await listeners.next("frames", 40000);
      const [proxied] = frames.sequences;
      assert.equal(frames.headers[0], "SBP1");
      assert.ok(proxied.length >= 100, `${proxied.length} frames through nginx`);
      assert.ok(proxied.every((s, i) => i === 0 || s > proxied[i - 1]), `out of order: ${proxied}`);
      assert.equal(frames.sameEverywhere, true, "a frame differs between the listener through nginx and the direct one");
      t.diagnostic(`worker through nginx: ${proxied.length} frames, ${frames.common} also seen by the direct listener`);

      child.kill("SIGINT");
      assert.deepEqual((await listeners.next("ended", 15000)).reasons, ["host-ended", "host-ended"]);
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      const exit = await exited;
      clearTimeout(timer);
      assert.deepEqual(exit, { code: 0, signal: null }, transcript);
    } finally {
      listeners?.stop();
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
    }
  });
});
