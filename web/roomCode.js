// Room codes as people type, paste and read them. The host app cleans codes the same way (upper case
// by the locale-independent Unicode mapping, then only the ASCII letters and digits that stand
// alone as characters), so a code read off the host's window always comes out the same here.

const CODE_LENGTH = 6;
const asciiLetterOrDigit = /^[A-Z0-9]$/;
// A browser without Intl.Segmenter gets a close stand-in: a character with the combining marks
// that follow it, which is what decides here (a letter with an accent is not a plain letter).
const graphemes =
  typeof Intl === "object" && typeof Intl.Segmenter === "function"
    ? new Intl.Segmenter(undefined, { granularity: "grapheme" })
    : { segment: (text) => Array.from(text.match(/\P{M}\p{M}*|\p{M}+/gu) ?? [], (segment) => ({ segment })) };

/** The ASCII letters and digits of `text`, upper-cased, in order; no length limit. */
export function cleanRoomCode(text) {
  let kept = "";
  for (const { segment } of graphemes.segment(String(text ?? "").toUpperCase())) {
    // "É" or "A" with a combining accent is one character that is not a plain letter: dropped.
    if (asciiLetterOrDigit.test(segment)) kept += segment;
  }
  return kept;
}

/** A code as people read it: cleaned, and ABC123 as ABC-123. */
export function displayRoomCode(text) {
  const code = cleanRoomCode(text);
  return code.length === CODE_LENGTH ? `${code.slice(0, 3)}-${code.slice(3)}` : code;
}

/**
 * The room code of an invite link's query string ("?code=abc-123" → "ABC123"), or "" when it
 * holds no room code: one that is too long is not cut, so it never opens somebody else's room.
 */
export function roomCodeFromQuery(search) {
  const code = cleanRoomCode(new URLSearchParams(search).get("code"));
  return code.length === CODE_LENGTH ? code : "";
}

/**
 * For an invite link pasted whole (…/join?code=ABC123, velmora://join?code=…): its `code`
 * parameter, "" when it has none. Undefined for anything that is not a link.
 */
function codeFromLink(text) {
  const trimmed = text.trim();
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(trimmed)) return undefined;
  try {
    return new URL(trimmed).searchParams.get("code") ?? "";
  } catch {
    return undefined;
  }
}

/**
 * What a person typed in the code field: `{ code }` when it holds exactly one room code, else
 * `{ problem }` with "empty", "short", "long", or "link" for a link without a code. Case,
 * spaces, dashes and other punctuation do not matter; an invite link pasted whole counts by
 * its code. Too many characters is refused rather than cut, so that a mistyped code never
 * opens somebody else's room.
 */
export function roomCodeFromInput(text) {
  const fromLink = codeFromLink(String(text));
  if (fromLink === "") return { problem: "link" };
  const code = cleanRoomCode(fromLink ?? text);
  if (code.length === 0) return { problem: "empty" };
  if (code.length < CODE_LENGTH) return { problem: "short" };
  if (code.length > CODE_LENGTH) return { problem: "long" };
  return { code };
}

/** The join page of a room on this web app: a path, to resolve against the page's origin. */
export function joinPath(code) {
  return `/join?code=${encodeURIComponent(code)}`;
}
