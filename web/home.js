// The home page: join a room by its code, and drive the Velmora app on this computer through
// its control bridge. Everything the app or the network says is shown with textContent only.

import { roomCodeFromInput, joinPath } from "./roomCode.js";
import { callBridge, hostView, nextPollDelay } from "./home/bridge.js";

const $ = (id) => document.getElementById(id);

// ---- Listening by code -------------------------------------------------------------------

const CODE_PROBLEMS = {
  empty: "Enter the room code first.",
  short: "That code is too short: a room code has 6 letters and digits, like ABC-123.",
  long: "That code is too long: a room code has 6 letters and digits, like ABC-123.",
  link: "That link has no room code in it. Enter the code instead: 6 letters and digits, like ABC-123.",
};

function setUpJoinForm() {
  const form = $("join-form");
  const input = $("room-code");
  const error = $("room-code-error");
  const showProblem = (problem) => {
    error.textContent = problem ? CODE_PROBLEMS[problem] : "";
    error.hidden = !problem;
    input.setAttribute("aria-invalid", problem ? "true" : "false");
  };
  input.addEventListener("input", () => showProblem(null));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    const { code, problem } = roomCodeFromInput(input.value);
    if (problem) {
      showProblem(problem);
      input.focus();
      return;
    }
    window.location.assign(joinPath(code));
  });
}

// ---- The app on this computer ------------------------------------------------------------

const panels = ["checking", "absent", "refused", "invalid", "present"];
// The panel for each outcome of a read that brought no status.
const failurePanels = { unreachable: "absent", refused: "refused", invalid: "invalid" };

function showPanel(name) {
  $("host").dataset.bridge = name;
  for (const panel of panels) $(`host-${panel}`).hidden = panel !== name;
}

class HostPanel {
  constructor() {
    this.status = null;
    this.busy = false;
    this.failures = 0;
    this.timer = null;
    this.reading = false;
    // Counts actions: a read sent before the latest action must not undo what its answer showed.
    this.actions = 0;
    $("start").addEventListener("click", () => this.act("/start"));
    $("stop").addEventListener("click", () => this.act("/stop"));
    $("mute").addEventListener("click", () => this.act("/mute"));
    // Reads only while someone can see the page; coming back reads at once.
    document.addEventListener("visibilitychange", () => {
      if (document.hidden) this.cancelPoll();
      else this.poll();
    });
  }

  cancelPoll() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  schedule(kind) {
    this.cancelPoll();
    if (document.hidden) return;
    this.timer = setTimeout(() => this.poll(), nextPollDelay(kind, this.failures));
  }

  async poll() {
    this.cancelPoll();
    if (this.reading || document.hidden) return;
    this.reading = true;
    const actions = this.actions;
    const outcome = await callBridge("/status");
    this.reading = false;
    if (!this.busy && actions === this.actions) this.take(outcome);
    this.schedule(outcome.kind);
  }

  async act(path) {
    if (this.busy) return;
    this.busy = true;
    this.actions += 1;
    this.actionError(null);
    this.render();
    const outcome = await callBridge(path, { method: "POST" });
    this.busy = false;
    if (outcome.kind === "status") {
      this.take(outcome);
    } else {
      this.actionError(
        "The Velmora app didn’t take that request. Check that it is still running, then try again.",
      );
      this.render();
    }
    this.poll();
  }

  take(outcome) {
    if (outcome.kind === "status") {
      this.failures = 0;
      this.status = outcome.status;
      this.render();
      return;
    }
    this.failures += 1;
    this.status = null;
    this.actionError(null);
    showPanel(failurePanels[outcome.kind]);
  }

  actionError(text) {
    const error = $("host-action-error");
    error.textContent = text ?? "";
    error.hidden = !text;
  }

  render() {
    if (!this.status) return;
    const view = hostView(this.status, { busy: this.busy, origin: window.location.origin });
    showPanel("present");
    $("host").dataset.state = this.status.state;
    const badge = $("host-badge");
    badge.textContent = view.badge.text;
    badge.dataset.tone = view.badge.tone;
    $("host-message").textContent = view.message;
    $("host-room").hidden = !view.room;
    if (view.room) {
      $("host-room-code").textContent = view.room.code;
      const invite = $("host-invite");
      invite.textContent = view.room.invite;
      invite.href = view.room.invite;
    }
    const start = $("start");
    start.hidden = !view.start.visible;
    start.disabled = !view.start.enabled;
    const stop = $("stop");
    stop.hidden = !view.stop.visible;
    stop.disabled = !view.stop.enabled;
    stop.textContent = view.stop.label;
    const mute = $("mute");
    mute.hidden = !view.mute.visible;
    mute.disabled = !view.mute.enabled;
    mute.textContent = view.mute.label;
    mute.setAttribute("aria-pressed", this.status.muted ? "true" : "false");
  }
}

setUpJoinForm();
new HostPanel().poll();
