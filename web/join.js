// The join page: one room, one Listen button, and what is happening in words.

import { dropWindowMs, Player } from "./player/player.js";
import { displayRoomCode, roomCodeFromQuery } from "./roomCode.js";
import { canDecodeOpus } from "./player/opus.js";
import { ListenSession } from "./player/session.js";
import {
  audioWords,
  endedReasonWords,
  outputDelayWords,
  parseOutputDelay,
  pausedAudioWords,
  retryWords,
  stateWords,
  syncWords,
  unsupportedWords,
} from "./player/words.js";

const $ = (id) => document.getElementById(id);
const view = {
  code: $("code"),
  listen: $("listen"),
  state: $("state"),
  detail: $("detail"),
  volume: $("volume"),
  volumeValue: $("volume-value"),
  outputDelay: $("output-delay"),
  outputDelayValue: $("output-delay-value"),
  sync: $("sync"),
  paused: $("audio-paused"),
  pausedText: $("audio-paused-text"),
  resumeAudio: $("resume-audio"),
};

const code = roomCodeFromQuery(location.search);
const now = () => performance.now();
let session = null;
let player = null;
let audio = null;
let syncTimer = 0;
/// Whether this browser decodes Opus (WebCodecs, secure contexts only); asks for PCM otherwise.
let opusDecoding = false;

function show(state) {
  const words = stateWords[state.name] ?? stateWords.connecting;
  let detail = words.detail;
  if (state.name === "ended") detail = endedReasonWords(state.reason);
  if (state.name === "lost") detail = retryWords(state.retryInMs, state.why);
  if (state.name === "unavailable" || state.name === "tooManyAttempts") {
    detail = `${words.detail} ${retryWords(state.retryInMs)}`;
  }
  if (state.name === "listening") detail = audioWords(player?.audio ?? session?.audio);
  view.state.textContent = words.title;
  view.state.dataset.state = state.name;
  view.detail.textContent = detail;
  const active = session !== null && !session.final;
  view.listen.textContent = active ? "Stop" : "Listen";
  view.listen.classList.toggle("secondary", active);
  // A room that ended or never was cannot be joined again from here.
  view.listen.disabled = ["ended", "notFound", "noCode"].includes(state.name);
  if (state.name !== "listening") view.sync.textContent = "";
  showAudioState();
}

/// Whether the browser is holding the sound back while the page means to play: a context that
/// is suspended (a resume that failed, a tab the browser put to sleep) or interrupted (a call
/// on a phone). The button resumes it from a gesture, which every browser accepts.
function showAudioState() {
  const active = session !== null && !session.final;
  const state = audio?.context.state;
  const held = active && resumeSettled && (state === "suspended" || state === "interrupted");
  view.paused.hidden = !held;
  if (held) view.pausedText.textContent = resumeRefused ? pausedAudioWords.refused : pausedAudioWords[state];
}

let resumeSettled = false;
let resumeRefused = false;

function resumeAudio() {
  resumeSettled = false;
  audio.context.resume().then(
    () => {
      resumeSettled = true;
      resumeRefused = false;
      showAudioState();
    },
    () => {
      resumeSettled = true;
      resumeRefused = true;
      showAudioState();
    },
  );
}

function relayURL() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${location.host}/listen`;
}

/// The audio graph, made once, inside the click: browsers only let sound start from a gesture.
function audioGraph() {
  if (audio) return audio;
  const context = new AudioContext({ latencyHint: "playback" });
  const output = context.createGain();
  output.connect(context.destination);
  audio = { context, output };
  context.addEventListener("statechange", () => {
    if (context.state === "running") resumeRefused = false;
    showAudioState();
  });
  applyVolume();
  // Tests attach their listening tap here; nothing sets this in a real visit.
  globalThis.velmoraTestHooks?.audioGraph?.(audio);
  return audio;
}

function applyVolume() {
  const percent = Number(view.volume.value);
  view.volumeValue.textContent = `${percent} %`;
  // Loudness follows the square of the slider better than the slider itself.
  if (audio) audio.output.gain.setTargetAtTime((percent / 100) ** 2, audio.context.currentTime, 0.02);
  try {
    localStorage.setItem("velmora.volume", String(percent));
  } catch {
    // private browsing: the volume is simply not remembered
  }
}

/// Where the output delay is remembered. Per browser: a page is not told which device the
/// default output is (an AudioContext's sinkId is "" for whatever the system plays on), and
/// naming devices needs the microphone permission, which listening must not ask for.
const outputDelayKey = "velmora.outputDelayMs";

function applyOutputDelay() {
  const ms = parseOutputDelay(view.outputDelay.value);
  view.outputDelayValue.textContent = outputDelayWords(ms);
  player?.setOutputDelay(ms);
  try {
    if (ms === 0) localStorage.removeItem(outputDelayKey);
    else localStorage.setItem(outputDelayKey, String(ms));
  } catch {
    // private browsing: the delay holds for this visit only
  }
}

function listen() {
  clearInterval(syncTimer);
  const accept = opusDecoding ? ["opus", "pcm"] : ["pcm"];
  session = new ListenSession({ url: relayURL(), code, WebSocketImpl: WebSocket, now, accept });
  session.onState = show;
  session.onFrame = (bytes) => player.push(bytes);
  session.onClockReset = () => player?.reset();
  // The link first, in case the audio graph is still to be made (a click before it was):
  // the connection is made meanwhile, and its events wait for this task to end, by when the
  // player exists.
  session.start();
  const { context, output } = audioGraph();
  resumeAudio();
  player = new Player(context, output, session.clock, now, { opus: opusDecoding });
  player.setOutputDelay(parseOutputDelay(view.outputDelay.value));
  syncTimer = setInterval(() => {
    if (session?.state.name === "listening") {
      view.sync.textContent = syncWords(player.syncErrorMs, player.droppedMs, dropWindowMs, player.settling);
      view.detail.textContent = audioWords(player.audio ?? session.audio);
    }
  }, 1000);
}

function stop() {
  clearInterval(syncTimer);
  session.stop();
  player.stop();
  session = null;
  show({ name: "stopped" });
}

/// What this page cannot do without, by the name a person may look up.
function missingFeature() {
  if (typeof globalThis.AudioContext !== "function") return "Web Audio";
  if (typeof globalThis.WebSocket !== "function") return "WebSockets";
  return null;
}

async function start() {
  const missing = missingFeature();
  if (missing) {
    view.code.textContent = code ? displayRoomCode(code) : "—";
    show({ name: "unsupported" });
    view.detail.textContent = unsupportedWords(missing);
    view.listen.disabled = true;
    return;
  }
  try {
    const saved = localStorage.getItem("velmora.volume");
    if (saved !== null && saved !== "" && Number.isFinite(Number(saved))) view.volume.value = saved;
  } catch {
    // no storage: full volume
  }
  view.volumeValue.textContent = `${view.volume.value} %`;
  view.volume.addEventListener("input", applyVolume);
  try {
    view.outputDelay.value = String(parseOutputDelay(localStorage.getItem(outputDelayKey) ?? ""));
  } catch {
    // no storage: no delay
  }
  view.outputDelayValue.textContent = outputDelayWords(parseOutputDelay(view.outputDelay.value));
  view.outputDelay.addEventListener("input", applyOutputDelay);
  if (!code) {
    view.code.textContent = "—";
    show({ name: "noCode" });
    return;
  }
  view.code.textContent = displayRoomCode(code);
  document.title = `Room ${displayRoomCode(code)} · Velmora`;
  opusDecoding = await canDecodeOpus();
  view.listen.disabled = false;
  // A browser's first AudioContext can take a second to open the audio device, on the main
  // thread: made once the page is on screen, it is ready (suspended) when Listen is pressed,
  // which then only has to resume it.
  requestAnimationFrame(() => setTimeout(audioGraph, 0));
  view.resumeAudio.addEventListener("click", resumeAudio);
  view.listen.addEventListener("click", () => {
    if (session && !session.final) stop();
    else listen();
  });
  show({ name: "ready" });
}

start();
