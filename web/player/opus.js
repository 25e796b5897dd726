// Opus from the relay: reads its "SBO1" frames and decodes them with WebCodecs' AudioDecoder
// into chunks the player schedules exactly like PCM ones. Parsing is pure; decoding needs a
// browser with WebCodecs, which only secure contexts (https, localhost) have.

export const opusHeaderBytes = 44;
const magic = [0x53, 0x42, 0x4f, 0x31]; // "SBO1"

/// Whether `bytes` (an ArrayBuffer) is an Opus frame rather than a PCM one.
export function isOpusFrame(bytes) {
  if (!(bytes instanceof ArrayBuffer) || bytes.byteLength < magic.length) return false;
  const view = new Uint8Array(bytes, 0, magic.length);
  return magic.every((b, i) => view[i] === b);
}

/// The Opus frame in `bytes`, or `{ error }` saying why it cannot be played.
export function parseOpusFrame(bytes) {
  if (!(bytes instanceof ArrayBuffer)) return { error: "not binary" };
  if (bytes.byteLength < opusHeaderBytes) return { error: "shorter than a header" };
  if (!isOpusFrame(bytes)) return { error: "not SBO1" };
  const view = new DataView(bytes);
  const version = view.getUint32(4, true);
  if (version !== 1) return { error: `version ${version}` };
  const frame = {
    codec: "opus",
    sequence: view.getUint32(8, true),
    sampleRate: view.getUint32(12, true),
    channels: view.getUint8(16),
    codecDelay: view.getUint16(18, true),
    framePosition: Number(view.getBigInt64(20, true)),
    playAtMs: view.getFloat64(28, true),
    bitrate: view.getUint32(36, true),
    frameCount: view.getUint16(40, true),
    packet: new Uint8Array(bytes, opusHeaderBytes),
  };
  if (![8000, 12000, 16000, 24000, 48000].includes(frame.sampleRate)) return { error: `${frame.sampleRate} Hz` };
  if (frame.channels < 1 || frame.channels > 2) return { error: `${frame.channels} channels` };
  if (!Number.isFinite(frame.playAtMs)) return { error: "play-at time is not a number" };
  if (frame.framePosition < 0) return { error: "negative frame position" };
  if (frame.frameCount === 0 || frame.packet.byteLength === 0) return { error: "empty packet" };
  return frame;
}

/// Where decoded sound goes: `decoded` frames `outFrames` long at `outRate`, from `frame`. The
/// decoder's output lags its input by the encoder's look-ahead (`codecDelay`), so what comes
/// out of a packet started that long before the packet's play-at. A decoder that trims the
/// stream's first samples returns a shorter chunk: its end still lines up with the packet's.
export function decodedTiming(frame, outFrames, outRate) {
  const packetSeconds = frame.frameCount / frame.sampleRate;
  const outSeconds = outFrames / outRate;
  const shiftSeconds = packetSeconds - outSeconds - frame.codecDelay / frame.sampleRate;
  return {
    playAtMs: frame.playAtMs + shiftSeconds * 1000,
    framePosition: Math.round(((frame.framePosition + frame.frameCount) * outRate) / frame.sampleRate) - outFrames,
  };
}

/// Whether this browser can decode the relay's Opus.
export async function canDecodeOpus() {
  if (!globalThis.isSecureContext || typeof globalThis.AudioDecoder !== "function") return false;
  try {
    const { supported } = await AudioDecoder.isConfigSupported({ codec: "opus", sampleRate: 48000, numberOfChannels: 2 });
    return supported === true;
  } catch {
    return false;
  }
}

/// Feeds packets to one AudioDecoder in arrival order and hands each decoded chunk to
/// `onChunk` as { sequence, sampleRate, channels, framePosition, playAtMs, frameCount,
/// samples (one Float32Array per channel), codec, bitrate }.
export class OpusChunks {
  constructor(onChunk, onError = () => {}) {
    this.onChunk = onChunk;
    this.onError = onError;
    this.decoder = null;
    this.format = null;
    /// Packets handed to the decoder and not yet out, oldest first.
    this.pending = [];
    this.lastSequence = null;
  }

  push(frame) {
    // A repeated packet would feed the decoder's state twice; the player would drop its
    // sound anyway.
    if (this.lastSequence !== null && frame.sequence <= this.lastSequence) return false;
    this.lastSequence = frame.sequence;
    const format = `${frame.sampleRate}/${frame.channels}`;
    if (!this.decoder || this.decoder.state === "closed" || this.format !== format) this.open(frame, format);
    this.pending.push(frame);
    this.decoder.decode(
      new EncodedAudioChunk({
        type: "key",
        timestamp: Math.round((frame.framePosition / frame.sampleRate) * 1e6),
        duration: Math.round((frame.frameCount / frame.sampleRate) * 1e6),
        data: frame.packet,
      }),
    );
    return true;
  }

  open(frame, format) {
    this.close();
    this.format = format;
    const decoder = new AudioDecoder({
      output: (data) => {
        if (decoder === this.decoder) this.output(data);
        data.close();
      },
      error: (error) => {
        if (decoder !== this.decoder) return;
        this.decoder = null;
        this.pending = [];
        this.onError(error);
      },
    });
    decoder.configure({ codec: "opus", sampleRate: frame.sampleRate, numberOfChannels: frame.channels });
    this.decoder = decoder;
    // A decoder's first output is its start-up, not the room's sound: the encoder's look-ahead
    // from before its first input, or, joined midway through a stream, a state still settling.
    // Played, it is a click at the start of listening.
    this.settling = true;
  }

  output(data) {
    // One output per packet, in order; its timestamp names the packet when the decoder keeps
    // them, as browsers do.
    let at = this.pending.findIndex((p) => Math.round((p.framePosition / p.sampleRate) * 1e6) === data.timestamp);
    if (at < 0) at = 0;
    const frame = this.pending[at];
    this.pending.splice(0, at + 1);
    if (!frame || data.numberOfFrames === 0) return;
    if (this.settling) {
      this.settling = false;
      return;
    }
    const samples = [];
    for (let c = 0; c < data.numberOfChannels; c++) {
      const plane = new Float32Array(data.numberOfFrames);
      data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
      samples.push(plane);
    }
    this.onChunk({
      codec: "opus",
      bitrate: frame.bitrate,
      sequence: frame.sequence,
      sampleRate: data.sampleRate,
      channels: data.numberOfChannels,
      frameCount: data.numberOfFrames,
      samples,
      ...decodedTiming(frame, data.numberOfFrames, data.sampleRate),
    });
  }

  /// A new link: the next packet starts a fresh stream.
  reset() {
    this.close();
    this.lastSequence = null;
  }

  close() {
    if (this.decoder && this.decoder.state !== "closed") this.decoder.close();
    this.decoder = null;
    this.pending = [];
  }
}
