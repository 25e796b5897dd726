// A listener as the join page is one: joins a room on a relay's /listen and waits for the
// host's audio. Exits 0 once `frames` well-formed SBP1 frames have arrived in sequence order,
// printing what it heard; otherwise 1 with a sentence saying what went wrong.
//
//   node --experimental-websocket listen.mjs ws://127.0.0.1:PORT/listen ROOMCODE FRAMES SECONDS
if (typeof WebSocket !== "function") {
  console.error("listen.mjs needs WebSocket: run node 20 or later with --experimental-websocket");
  process.exit(1);
}

const [url, code, framesText, secondsText] = process.argv.slice(2);
const wanted = Number(framesText);
const seconds = Number(secondsText);
if (!url || !/^[A-Z0-9]{6}$/.test(code ?? "") || !(wanted > 0) || !(seconds > 0)) {
  console.error("usage: listen.mjs WS-URL ROOMCODE FRAMES SECONDS");
  process.exit(1);
}

const fail = (why) => {
  console.error(`listener: ${why}`);
  process.exit(1);
};
const received = [];
let joinedAt = 0;
setTimeout(() => fail(`${received.length} of ${wanted} audio frames within ${seconds} s`), seconds * 1000);

const socket = new WebSocket(url);
socket.binaryType = "arraybuffer";
socket.addEventListener("open", () => {
  socket.send(JSON.stringify({ v: 1, id: "package-test-join", type: "JOIN_ROOM", sentAt: 0, payload: { code } }));
});
socket.addEventListener("error", () => fail(`cannot reach ${url}`));
socket.addEventListener("close", (event) => fail(`the relay closed the link (${event.code}) after ${received.length} frames`));
socket.addEventListener("message", (event) => {
  if (typeof event.data === "string") {
    const message = JSON.parse(event.data);
    if (message.type === "ROOM_STATE") {
      joinedAt = performance.now();
      console.log(`listener: joined room ${message.payload.room.code}`);
    } else if (message.type === "ERROR" || message.type === "SESSION_ENDED") {
      fail(`${message.type} ${JSON.stringify(message.payload)}`);
    }
    return;
  }
  if (!joinedAt) fail("audio before ROOM_STATE");
  // The 36-byte SBP1 header (src/relay/AudioFrame.hpp), then 16-bit PCM.
  const view = new DataView(event.data);
  const magic = String.fromCharCode(...new Uint8Array(event.data, 0, Math.min(4, event.data.byteLength)));
  if (event.data.byteLength < 36 || magic !== "SBP1") fail(`a binary message that is not an SBP1 frame (${event.data.byteLength} bytes)`);
  const frame = {
    version: view.getUint32(4, true),
    sequence: view.getUint32(8, true),
    sampleRate: view.getUint32(12, true),
    channels: view.getUint8(16),
    pcmBytes: event.data.byteLength - 36,
  };
  if (frame.version !== 2) fail(`frame version ${frame.version}`);
  if (frame.channels < 1 || frame.pcmBytes === 0 || frame.pcmBytes % (2 * frame.channels) !== 0) {
    fail(`a frame of ${frame.channels} channels with ${frame.pcmBytes} bytes of audio`);
  }
  const previous = received.at(-1);
  if (previous && frame.sequence <= previous.sequence) fail(`sequence ${frame.sequence} after ${previous.sequence}`);
  received.push(frame);
  if (received.length === wanted) {
    const first = received[0];
    const milliseconds = (1000 * first.pcmBytes) / (2 * first.channels * first.sampleRate);
    console.log(
      `listener: ${wanted} frames in ${((performance.now() - joinedAt) / 1000).toFixed(2)} s, ` +
        `sequences ${first.sequence}..${frame.sequence}, ${first.sampleRate} Hz, ` +
        `${first.channels} channels, ${milliseconds} ms each`,
    );
    process.exit(0);
  }
});
