// Room codes as people see them. Pure.

const graphemes =
  typeof Intl.Segmenter === "function" ? new Intl.Segmenter("en", { granularity: "grapheme" }) : null;

function* charactersOf(text) {
  if (!graphemes) return yield* text;
  for (const { segment } of graphemes.segment(text)) yield segment;
}

/// Upper case (locale-independent, so ß becomes SS), then the characters that are ASCII
/// letters or digits, at most 6. A letter with a combining accent is one character, and not
/// ASCII, so it goes as a whole.
export function cleanRoomCode(text) {
  const kept = [];
  for (const ch of charactersOf(String(text ?? "").toUpperCase())) {
    if (/^[A-Z0-9]$/.test(ch)) kept.push(ch);
    if (kept.length === 6) break;
  }
  return kept.join("");
}

/// "ABC-123" for a full code; anything shorter as cleaned.
export function displayRoomCode(text) {
  const code = cleanRoomCode(text);
  return code.length === 6 ? `${code.slice(0, 3)}-${code.slice(3)}` : code;
}

/// The room code of an invite link's query string ("?code=abc-123" → "ABC123"), or "" when it
/// has none that could be a room's.
export function roomCodeFromQuery(search) {
  const code = cleanRoomCode(new URLSearchParams(search).get("code"));
  return code.length === 6 ? code : "";
}
