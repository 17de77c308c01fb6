// The catalogue texts of the run model. A text without arguments is looked up once per pass
// over the rows (see `inTextPass`): the message lookup costs more than building the rest of a
// run, and thousands of runs ask for the same dozen texts. Outside a pass every call looks up
// afresh, so a changed locale shows at once.
import { i18n } from '../../i18n';
import { difficultyLabel } from '../format';

let passTexts: Map<string, string> | null = null;

function cachedText(key: string, make: () => string): string {
  if (!passTexts) return make();
  let v = passTexts.get(key);
  if (v === undefined) {
    v = make();
    passTexts.set(key, v);
  }
  return v;
}

export const t = (key: string, named?: Record<string, unknown>) =>
  named ? i18n.global.t(key, named) : cachedText(key, () => i18n.global.t(key, {}));

export const difficultyText = (id: number | null | undefined) =>
  cachedText(`difficulty:${id ?? ''}`, () => difficultyLabel(id));

// Runs `build` with the texts of one pass cached; a pass inside a pass shares the outer cache.
export function inTextPass<T>(build: () => T): T {
  if (passTexts) return build();
  passTexts = new Map();
  try {
    return build();
  } finally {
    passTexts = null;
  }
}
