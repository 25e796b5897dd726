// A real nginx in front of a real velmora-relay, configured from the example site file that
// deploy/nginx/ ships, with a self-signed certificate for 127.0.0.1 made by openssl. Everything
// (configuration, certificate, logs, pid, temporary files) lives in one temporary folder.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { repoRoot } from "./relay.mjs";

export const exampleSitePath = path.join(repoRoot, "deploy/nginx/velmora-relay.conf");

/// The path of `program` on PATH (or /usr/sbin, where Debian puts nginx), or null.
export function findProgram(program) {
  const dirs = [...(process.env.PATH || "").split(":"), "/usr/sbin", "/sbin"];
  for (const dir of dirs) {
    const candidate = path.join(dir, program);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export function makeTempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "velmora-nginx-"));
}

/// A self-signed certificate for 127.0.0.1 and localhost (P-256, two days), in `dir`.
export function selfSignedCertificate(dir) {
  const cert = path.join(dir, "cert.pem");
  const key = path.join(dir, "key.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
  ], { stdio: ["ignore", "ignore", "pipe"] });
  return { cert, key, pem: fs.readFileSync(cert) };
}

/// Replaces `pattern` in `text`, failing unless it matched exactly `count` times: when the
/// example changes shape, the test says which assumption broke instead of testing less.
function replaceExactly(text, pattern, replacement, count) {
  const matches = text.match(new RegExp(pattern.source, "gm")) || [];
  if (matches.length !== count) {
    throw new Error(`the example site file has ${matches.length} lines matching ${pattern}, expected ${count}`);
  }
  return text.replace(new RegExp(pattern.source, "gm"), replacement);
}

/// The example site file with this machine's ports, certificate and name. Only loopback is
/// listened on: the IPv6 wildcard listens are dropped, the IPv4 ones bound to 127.0.0.1.
export function siteFromExample({ tlsPort, httpPort, relayPort, cert, key }) {
  let site = fs.readFileSync(exampleSitePath, "utf8");
  site = replaceExactly(site, /^\s*listen \[::\]:(80|443)( ssl)?;$/, "", 2);
  site = replaceExactly(site, /listen 443 ssl;/, `listen 127.0.0.1:${tlsPort} ssl;`, 1);
  site = replaceExactly(site, /listen 80;/, `listen 127.0.0.1:${httpPort};`, 1);
  site = replaceExactly(site, /server_name relay\.example\.org;/, "server_name 127.0.0.1 localhost;", 2);
  site = replaceExactly(site, /ssl_certificate\s+\S+;/, `ssl_certificate ${cert};`, 1);
  site = replaceExactly(site, /ssl_certificate_key\s+\S+;/, `ssl_certificate_key ${key};`, 1);
  site = replaceExactly(site, /server 127\.0\.0\.1:8787;/, `server 127.0.0.1:${relayPort};`, 1);
  return site;
}

/// The relay options of the example's command line (what follows `velmora-relay` in its
/// comment), less --listen, which the test chooses.
export function relayOptionsFromExample() {
  const line = fs.readFileSync(exampleSitePath, "utf8").match(/^#\s+velmora-relay (.*)$/m);
  if (!line) throw new Error(`no "# velmora-relay …" command line in ${exampleSitePath}`);
  const words = line[1].trim().split(/\s+/);
  const listen = words.indexOf("--listen");
  if (listen >= 0) words.splice(listen, 2);
  return words;
}

/// What nginx needs around a site file to run unprivileged in `dir`.
function mainConfiguration(dir, site) {
  const at = (name) => path.join(dir, name);
  return `worker_processes 1;
pid ${at("nginx.pid")};
error_log stderr notice;
events { worker_connections 512; }
http {
    access_log ${at("access.log")};
    client_body_temp_path ${at("client_body")};
    proxy_temp_path ${at("proxy")};
    fastcgi_temp_path ${at("fastcgi")};
    uwsgi_temp_path ${at("uwsgi")};
    scgi_temp_path ${at("scgi")};
${site}
}
`;
}

function acceptsConnections(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/// Starts nginx in the foreground on the site; resolves once its TLS port takes connections.
export async function startNginx(nginxPath, dir, site, tlsPort) {
  const confPath = path.join(dir, "nginx.conf");
  fs.writeFileSync(confPath, mainConfiguration(dir, site));
  const child = spawn(nginxPath, ["-e", "stderr", "-p", `${dir}/`, "-c", confPath, "-g", "daemon off;"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const nginx = { child, output: "", confPath };
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (d) => (nginx.output += d));
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => (exit = e));
  nginx.stop = async () => {
    if (!exit) child.kill("SIGQUIT");
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  };
  const deadline = Date.now() + 10000;
  while (!(await acceptsConnections(tlsPort))) {
    if (exit || Date.now() > deadline) {
      await nginx.stop();
      throw new Error(`nginx did not start (${exit ? `exit ${JSON.stringify(exit)}` : "timed out"}):\n${nginx.output}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return nginx;
}

/// One HTTPS (or HTTP) request: status, headers, body; `ca` is the certificate to trust.
export function request(url, { method = "GET", ca, timeoutMs = 5000 } = {}) {
  const client = url.startsWith("https:") ? https : http;
  return new Promise((resolve, reject) => {
    const req = client.request(url, { method, ca }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on("error", reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer from ${url} within ${timeoutMs} ms`)));
    req.on("error", reject);
    req.end();
  });
}

/// A WebSocket upgrade request to `url` from `localAddress`, trusting `ca`: the answer's status
/// (101 when the upgrade went through) and, then, the open socket.
export function upgrade(url, { ca, localAddress, timeoutMs = 5000 }) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, {
      ca,
      localAddress,
      agent: false,
      headers: {
        Connection: "Upgrade",
        Upgrade: "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": Buffer.from(Array.from({ length: 16 }, (_, i) => i)).toString("base64"),
      },
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer from ${url} within ${timeoutMs} ms`)));
    req.on("upgrade", (res, socket) => resolve({ status: res.statusCode, socket }));
    req.on("response", (res) => {
      res.resume();
      resolve({ status: res.statusCode, socket: null });
    });
    req.on("error", reject);
    req.end();
  });
}

/// Runs socket-client.mjs with `task`, trusting `caFile` in that process alone. `next(event)`
/// waits (bounded) for its next report of that kind; an "error" report fails every wait.
export function socketClient(node, task, { caFile, timeoutMs = 120000 } = {}) {
  const env = { ...process.env };
  if (caFile) env.NODE_EXTRA_CA_CERTS = caFile;
  const script = new URL("./socket-client.mjs", import.meta.url).pathname;
  const child = spawn(node, ["--experimental-websocket", script, JSON.stringify(task)], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const kill = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
  const events = [];
  const waiters = [];
  let stderr = "";
  let pending = "";
  let exited = false;
  const settle = () => {
    for (const waiter of [...waiters]) waiter();
  };
  child.stdout.on("data", (data) => {
    pending += data;
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) if (line) events.push(JSON.parse(line));
    settle();
  });
  child.stderr.on("data", (d) => (stderr += d));
  child.once("exit", () => {
    exited = true;
    clearTimeout(kill);
    settle();
  });
  return {
    next(kind, waitMs = 60000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => done(new Error(`socket client: no "${kind}" within ${waitMs} ms\n${stderr}`)), waitMs);
        const check = () => {
          const failed = events.find((e) => e.event === "error");
          if (failed) return done(new Error(`socket client failed: ${failed.message}\n${stderr}`));
          const index = events.findIndex((e) => e.event === kind);
          if (index >= 0) return done(null, events.splice(index, 1)[0]);
          if (exited) done(new Error(`socket client exited before "${kind}"\n${stderr}`));
        };
        let finished = false;
        const done = (error, value) => {
          if (finished) return;
          finished = true;
          clearTimeout(timer);
          waiters.splice(waiters.indexOf(check), 1);
          if (error) reject(error);
          else resolve(value);
        };
        waiters.push(check);
        check();
      });
    },
    stop() {
      child.kill("SIGKILL");
    },
  };
}

