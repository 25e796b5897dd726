// A TCP proxy (on 127.0.0.1, or the address given) that holds every piece of data for a one-way delay, plus up to
// `jitterMs` more, in both directions and never out of order: a listener far from the relay
// (a long round trip that varies), without netem. Browsers reach the relay through its port;
// the Host header they send names the proxy, which is the origin their page came from.
import net from "node:net";

export async function startDelayProxy({
  targetPort,
  targetHost = "127.0.0.1",
  host = "127.0.0.1",
  oneWayMs,
  jitterMs = 0,
  random = Math.random,
}) {
  const sockets = new Set();
  /// Writes what `from` reads to `to` after the delay. One queue and one timer per direction:
  /// Node's timers of different lengths may fire out of the order they are due in, and a
  /// stream's end must never overtake its data.
  const pipeDelayed = (from, to) => {
    const queue = [];
    let lastDueMs = 0;
    let timer = null;
    const runDue = () => {
      timer = null;
      while (queue.length && queue[0].dueMs <= performance.now()) queue.shift().action();
      if (queue.length) timer = setTimeout(runDue, Math.max(0, queue[0].dueMs - performance.now()));
    };
    const later = (action) => {
      lastDueMs = Math.max(lastDueMs, performance.now() + oneWayMs + random() * jitterMs);
      queue.push({ dueMs: lastDueMs, action });
      if (!timer) timer = setTimeout(runDue, Math.max(0, lastDueMs - performance.now()));
    };
    from.on("data", (chunk) => later(() => to.destroyed || to.write(chunk)));
    from.on("end", () => later(() => to.destroyed || to.end()));
    from.on("error", () => later(() => to.destroy()));
  };
  const server = net.createServer((client) => {
    const relay = net.connect(targetPort, targetHost);
    for (const socket of [client, relay]) {
      socket.setNoDelay(true);
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    }
    pipeDelayed(client, relay);
    pipeDelayed(relay, client);
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  return {
    port,
    origin: `http://${host}:${port}`,
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
