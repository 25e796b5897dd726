// The home page's pure modules in Node: how typed codes are read, how the bridge's answers are
// judged, and which of the bridge's actions the page offers in each state.
import { describe, test } from "node:test";
import assert from "node:assert/strict";

import { roomCodeFromInput, displayRoomCode, joinPath } from "../../web/roomCode.js";
import { parseBridgeStatus, hostView, nextPollDelay, callBridge, BRIDGE_ORIGIN } from "../../web/home/bridge.js";

describe("room codes typed by people", () => {
  test("case, spaces, dashes and pasted invite links come out as one code; anything else is explained", () => {
    const cases = [
      ["abc123", { code: "ABC123" }],
      [" abc-123 ", { code: "ABC123" }],
      ["Abc 1-2 3\n", { code: "ABC123" }],
      ["abc–123", { code: "ABC123" }], // an en dash, as phones like to type it
      ["ab.c_1!23", { code: "ABC123" }],
      // Locale-independent upper case, as the app cleans codes: the sharp s is two letters.
      ["ßab12", { code: "SSAB12" }],
      ["straße", { problem: "long" }],
      ["https://velmora.app/join?code=abc123", { code: "ABC123" }],
      ["http://127.0.0.1:8787/join?x=1&code=QX7-K2M", { code: "QX7K2M" }],
      ["velmora://join?code=abc123&relay=ws%3A%2F%2F127.0.0.1%3A8787", { code: "ABC123" }],
      ["https://velmora.app/join", { problem: "link" }],
      ["https://velmora.app/join?code=", { problem: "link" }],
      ["", { problem: "empty" }],
      ["  - ", { problem: "empty" }],
      ["ab12", { problem: "short" }],
      ["Äbc123", { problem: "short" }], // Ä is no code character, upper case or not
      ["A\u0301bc123", { problem: "short" }], // nor is A with a combining accent
      ["abc-1234", { problem: "long" }],
      ["ab c1 23 45", { problem: "long" }],
    ];
    for (const [typed, expected] of cases) {
      assert.deepEqual(roomCodeFromInput(typed), expected, JSON.stringify(typed));
    }
  });

  test("display form and join path", () => {
    assert.equal(displayRoomCode("ABC123"), "ABC-123");
    assert.equal(displayRoomCode("AB1"), "AB1");
    assert.equal(joinPath("ABC123"), "/join?code=ABC123");
  });
});

describe("the bridge's answers", () => {
  const idle = { state: "idle", message: "Ready to share this Mac’s sound.", muted: false };

  test("only a whole status document is taken", () => {
    const cases = [
      [idle, { ...idle, roomCode: null }],
      [{ state: "sharing", roomCode: "QX7K2M", message: "live", muted: true }, { state: "sharing", roomCode: "QX7K2M", message: "live", muted: true }],
      [{ ...idle, extra: 1 }, { ...idle, roomCode: null }],
      [{ ...idle, state: "paused" }, null],
      [{ ...idle, state: undefined }, null],
      [{ ...idle, message: 3 }, null],
      [{ ...idle, muted: "false" }, null],
      [{ ...idle, roomCode: "abc123" }, null],
      [{ ...idle, roomCode: "<b>X</b>" }, null],
      [{ ...idle, roomCode: null }, null],
      [{ error: "Not found" }, null],
      [[idle], null],
      ["idle", null],
      [null, null],
    ];
    for (const [value, expected] of cases) {
      assert.deepEqual(parseBridgeStatus(value), expected, JSON.stringify(value));
    }
  });

  // Stand-ins for the browser's fetch, for answers the real bridge never gives.
  const answering = (body, status = 200) => async () => new Response(body, { status });
  const failing = async () => {
    throw new TypeError("Failed to fetch");
  };
  const refusingOnlyCors = async (url, init) => {
    if (init.mode === "no-cors") return new Response(null, { status: 200 });
    throw new TypeError("Failed to fetch");
  };

  test("each kind of answer, or none, is told apart", async () => {
    const cases = [
      ["a status", "/status", answering(JSON.stringify(idle)), { kind: "status", status: { ...idle, roomCode: null } }],
      ["an action's 202", "/start", answering(JSON.stringify(idle), 202), { kind: "status", status: { ...idle, roomCode: null } }],
      ["a 404 from an app without that route", "/status", answering('{"error":"Not found"}', 404), { kind: "invalid" }],
      ["text that is not JSON", "/status", answering("<html>hello</html>"), { kind: "invalid" }],
      ["JSON that is no status", "/status", answering('{"state":"idle"}'), { kind: "invalid" }],
      ["nothing listening", "/status", failing, { kind: "unreachable" }],
      ["an app that refuses this origin", "/status", refusingOnlyCors, { kind: "refused" }],
      ["a refused action", "/start", refusingOnlyCors, { kind: "unreachable" }],
    ];
    for (const [name, path, fetch, expected] of cases) {
      assert.deepEqual(await callBridge(path, { method: path === "/status" ? "GET" : "POST", fetch }), expected, name);
    }
  });

  test("requests go to the bridge's loopback address, without body, credentials or cache", async () => {
    const seen = [];
    const fetch = async (url, init) => {
      seen.push({ url, method: init.method, body: init.body, headers: init.headers, credentials: init.credentials, cache: init.cache });
      return new Response(JSON.stringify(idle), { status: 202 });
    };
    await callBridge("/mute", { method: "POST", fetch });
    assert.deepEqual(seen, [
      { url: `${BRIDGE_ORIGIN}/mute`, method: "POST", body: undefined, headers: undefined, credentials: "omit", cache: "no-store" },
    ]);
    assert.equal(BRIDGE_ORIGIN, "http://127.0.0.1:43117");
  });
});

describe("what the page offers", () => {
  const status = (state, extra = {}) => ({ state, message: "m", muted: false, roomCode: null, ...extra });
  const offered = (view) => ({
    badge: view.badge.text,
    start: view.start.visible ? (view.start.enabled ? "on" : "off") : "-",
    stop: view.stop.visible ? `${view.stop.label}${view.stop.enabled ? "" : " (off)"}` : "-",
    mute: view.mute.visible ? `${view.mute.label}${view.mute.enabled ? "" : " (off)"}` : "-",
    code: view.room?.code ?? "-",
  });

  test("each state shows its badge and exactly the actions the app takes then", () => {
    const cases = [
      [status("idle"), { badge: "Ready", start: "on", stop: "-", mute: "-", code: "-" }],
      [status("ended"), { badge: "Sharing ended", start: "on", stop: "-", mute: "-", code: "-" }],
      [status("error"), { badge: "Needs attention", start: "on", stop: "-", mute: "-", code: "-" }],
      [status("starting"), { badge: "Starting…", start: "-", stop: "Cancel", mute: "-", code: "-" }],
      [status("sharing", { roomCode: "QX7K2M" }), { badge: "Sharing", start: "-", stop: "Stop Sharing", mute: "Mute for Listeners", code: "QX7-K2M" }],
      [status("sharing", { roomCode: "QX7K2M", muted: true }), { badge: "Muted for listeners", start: "-", stop: "Stop Sharing", mute: "Unmute for Listeners", code: "QX7-K2M" }],
      [status("stopping"), { badge: "Stopping…", start: "-", stop: "Stopping… (off)", mute: "-", code: "-" }],
    ];
    for (const [s, expected] of cases) {
      assert.deepEqual(offered(hostView(s)), expected, JSON.stringify(s));
    }
  });

  test("while a request is under way nothing can be pressed", () => {
    for (const state of ["idle", "starting", "sharing"]) {
      const view = hostView(status(state, { roomCode: state === "sharing" ? "QX7K2M" : null }), { busy: true });
      assert.deepEqual([view.start.enabled, view.stop.enabled, view.mute.enabled], [false, false, false], state);
    }
  });

  test("the invite link is this web app's join page of the room", () => {
    const view = hostView(status("sharing", { roomCode: "QX7K2M" }), { origin: "http://127.0.0.1:8787" });
    assert.equal(view.room.invite, "http://127.0.0.1:8787/join?code=QX7K2M");
  });

  test("reads are frequent while the app answers and back off to 8 seconds while it is absent", () => {
    const delays = [1, 2, 3, 4, 5, 50].map((failures) => nextPollDelay("unreachable", failures));
    assert.deepEqual(delays, [2000, 4000, 8000, 8000, 8000, 8000]);
    assert.equal(nextPollDelay("status", 0), 1500);
  });
});
