// Reads the relay's binary audio frames: a 36-byte little-endian "SBP1" header, then
// interleaved signed 16-bit PCM. Pure: no DOM, no audio API, so Node can test it.

export const headerBytes = 36;
const magic = [0x53, 0x42, 0x50, 0x31]; // "SBP1"

/// The frame in `bytes` (an ArrayBuffer), or `{ error }` saying why it cannot be played.
/// The relay checks frames before it forwards them; the page checks again because a bad
/// frame must cost one chunk of silence, never the player.
export function parseFrame(bytes) {
  if (!(bytes instanceof ArrayBuffer)) return { error: "not binary" };
  if (bytes.byteLength < headerBytes) return { error: "shorter than a header" };
  const view = new DataView(bytes);
  for (let i = 0; i < magic.length; i++) {
    if (view.getUint8(i) !== magic[i]) return { error: "not SBP1" };
  }
  const version = view.getUint32(4, true);
  if (version !== 2) return { error: `version ${version}` };
  const sequence = view.getUint32(8, true);
  const sampleRate = view.getUint32(12, true);
  const channels = view.getUint8(16);
  const framePosition = Number(view.getBigInt64(20, true));
  const playAtMs = view.getFloat64(28, true);
  if (channels < 1 || channels > 8) return { error: `${channels} channels` };
  if (sampleRate < 8000 || sampleRate > 192000) return { error: `${sampleRate} Hz` };
  if (!Number.isFinite(playAtMs)) return { error: "play-at time is not a number" };
  if (framePosition < 0) return { error: "negative frame position" };
  const pcmBytes = bytes.byteLength - headerBytes;
  const bytesPerFrame = channels * 2;
  if (pcmBytes === 0 || pcmBytes % bytesPerFrame !== 0) return { error: "PCM is not whole frames" };
  return {
    sequence,
    sampleRate,
    channels,
    framePosition,
    playAtMs,
    frameCount: pcmBytes / bytesPerFrame,
    bytes,
  };
}

/// The frame's samples as one Float32Array per channel in [-1, 1), ready for an AudioBuffer.
export function deinterleave(frame) {
  const { channels, frameCount } = frame;
  const view = new DataView(frame.bytes, headerBytes);
  const out = [];
  for (let c = 0; c < channels; c++) out.push(new Float32Array(frameCount));
  let offset = 0;
  for (let i = 0; i < frameCount; i++) {
    for (let c = 0; c < channels; c++) {
      out[c][i] = view.getInt16(offset, true) / 32768;
      offset += 2;
    }
  }
  return out;
}
