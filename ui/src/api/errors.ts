// Reading a failure. A native command fails with its display text: a body's own failure as
// "backend: <message>" (the messages the page acts on are codes such as "not_logged_in" or
// "paused"), a system error as its own text, a refused call as "invalid args …". The page's own
// failures are Error objects. `readError` gives every one of them as the text to show (without
// the "Error: " that an Error turned into text starts with) and its code when the native side
// sent one.
//
//   const err = readError(e);
//   if (err.code === 'paused') …
//   if (err.has('invalid_credentials', 'invalid_token')) …   // codes inside a longer text too
//   push(err.text, 'error');
export interface ErrorReading {
  // The text to show; empty for a failure without one.
  text: string;
  // The code of a native "backend: <code>" failure, else null.
  code: string | null;
  // Whether the text holds any of the codes (any case): some codes stand inside a longer text.
  has(...codes: string[]): boolean;
}

const CODE = /^backend: ([a-z][a-z0-9_]*)$/i;

function rawText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  if (typeof e === 'string') return e;
  if (e === null || e === undefined) return '';
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export function readError(e: unknown): ErrorReading {
  const text = rawText(e).replace(/^Error:\s*/, '');
  const code = CODE.exec(text)?.[1] ?? null;
  return {
    text,
    code,
    has(...codes: string[]) {
      const lower = text.toLowerCase();
      return codes.some((c) => lower.includes(c.toLowerCase()));
    },
  };
}
