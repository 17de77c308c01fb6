// Checks the front end's imports against the rules of ARCHITECTURE.md ("The front end"): every
// source file under ui/src belongs to one piece of the pieces table; a piece imports only its
// own files, pieces of a lower layer and the pieces its row names; a store (its file and the
// folder of its modules) imports only the stores its row of the stores table names, and no stores
// import each other in a circle.
//   node scripts/check-imports.mjs [--architecture ../ARCHITECTURE.md] [--src src]
// Exits 1 and lists every forbidden import (file, line, what it imports, the rule it breaks).
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
let architecture = resolve(here, '..', '..', 'ARCHITECTURE.md');
let srcDir = resolve(here, '..', 'src');
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--architecture') architecture = resolve(args[++i]);
  else if (args[i] === '--src') srcDir = resolve(args[++i]);
  else {
    console.error(`check-imports: unknown argument ${args[i]}`);
    process.exit(2);
  }
}

const posix = (p) => p.split(sep).join('/');
const cells = (line) =>
  line
    .trim()
    .replace(/^\||\|$/g, '')
    .split('|')
    .map((c) => c.trim());
const names = (cell) =>
  cell
    .split(',')
    .map((s) => s.trim().replace(/`/g, ''))
    .filter(Boolean);

// The rows of the first table after the heading `title` (in the front-end section).
function table(text, title) {
  const lines = text.split('\n');
  const at = lines.findIndex((l) => l.replace(/^#+\s*/, '') === title && l.startsWith('#'));
  if (at < 0) throw new Error(`no heading "${title}" in ${architecture}`);
  let i = at + 1;
  while (i < lines.length && !lines[i].startsWith('|')) i++;
  const rows = [];
  for (i += 2; i < lines.length && lines[i].startsWith('|'); i++) rows.push(cells(lines[i]));
  if (!rows.length) throw new Error(`no table under "${title}" in ${architecture}`);
  return rows;
}

function readRules() {
  const text = readFileSync(architecture, 'utf8');
  // | piece | paths | layer | may also use | what |
  const pieces = table(text, 'Front-end pieces').map(([piece, paths, layer, also]) => ({
    piece,
    paths: names(paths).map((p) => p.replace(/^ui\/src\//, '')),
    layer: Number(layer),
    also: new Set(names(also)),
  }));
  for (const p of pieces)
    if (!Number.isInteger(p.layer)) throw new Error(`piece ${p.piece}: layer "${p.layer}" is no number`);
  // | store | file (and the folder of its modules) | may also use |
  const stores = table(text, 'Front-end stores').map(([store, files, also]) => ({
    store: store.replace(/`/g, ''),
    files: names(files).map((f) => f.replace(/^ui\/src\//, '')),
    also: new Set(names(also)),
  }));
  return { pieces, stores };
}

function sources(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...sources(p));
    else if (/\.(ts|vue|mjs|js)$/.test(name) && !name.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

// The relative imports of a file with their line numbers: static, re-exports, side effects and
// dynamic ones. Package imports are not the rules' business.
function importsOf(text) {
  const out = [];
  const re = /(?:\bimport\s+(?:[^'"]*?\s+from\s+)?|\bexport\s+[^'";]*?\s+from\s+|\bimport\s*\(\s*)['"]([^'"]+)['"]/g;
  for (const m of text.matchAll(re)) {
    if (!m[1].startsWith('.')) continue;
    out.push({ spec: m[1], line: text.slice(0, m.index).split('\n').length });
  }
  return out;
}

function resolveSpec(from, spec) {
  const base = resolve(dirname(from), spec.replace(/\?.*$/, ''));
  for (const c of [base, `${base}.ts`, `${base}.vue`, join(base, 'index.ts')]) {
    if (existsSync(c) && statSync(c).isFile()) return c;
  }
  return base;
}

export function check({ pieces, stores }, dir) {
  const problems = [];
  const pieceOf = (rel) => {
    let best = null;
    for (const p of pieces) {
      for (const path of p.paths) {
        const hit = path.endsWith('/') ? rel.startsWith(path) : rel === path;
        if (hit && (!best || path.length > best.len)) best = { piece: p, len: path.length };
      }
    }
    return best?.piece ?? null;
  };
  const storeOf = (rel) =>
    stores.find((s) => s.files.some((f) => (f.endsWith('/') ? rel.startsWith(f) : rel === f))) ?? null;
  const storeEdges = new Map();
  for (const file of sources(dir)) {
    const rel = posix(relative(dir, file));
    const from = pieceOf(rel);
    if (!from) {
      problems.push(`${rel}: belongs to no piece of the front-end pieces table`);
      continue;
    }
    const text = readFileSync(file, 'utf8');
    for (const { spec, line } of importsOf(text)) {
      const target = resolveSpec(file, spec);
      const trel = posix(relative(dir, target));
      if (trel.startsWith('..')) {
        problems.push(`${rel}:${line}: imports ${spec}, outside ui/src`);
        continue;
      }
      const to = pieceOf(trel);
      if (!to) {
        problems.push(`${rel}:${line}: imports ${trel}, which belongs to no piece`);
        continue;
      }
      if (to !== from && to.layer >= from.layer && !from.also.has(to.piece)) {
        problems.push(
          `${rel}:${line}: ${from.piece} (layer ${from.layer}) may not import ${to.piece} (layer ${to.layer}): ${spec}`,
        );
      }
      const fs = storeOf(rel);
      const ts = storeOf(trel);
      if (fs && ts && fs !== ts) {
        storeEdges.set(fs.store, [...(storeEdges.get(fs.store) ?? []), ts.store]);
        if (!fs.also.has(ts.store))
          problems.push(`${rel}:${line}: the ${fs.store} store may not import the ${ts.store} store: ${spec}`);
      } else if (from.piece === 'stores' && to.piece === 'stores' && (!fs || !ts)) {
        problems.push(`${rel}:${line}: ${!fs ? rel : trel} is in no row of the front-end stores table`);
      }
    }
  }
  // No circle among the stores, whatever the table says.
  const state = new Map();
  const visit = (s, path) => {
    if (state.get(s) === 'done') return;
    if (state.get(s) === 'open') {
      problems.push(`the stores import each other in a circle: ${[...path.slice(path.indexOf(s)), s].join(' → ')}`);
      return;
    }
    state.set(s, 'open');
    for (const t of storeEdges.get(s) ?? []) visit(t, [...path, s]);
    state.set(s, 'done');
  };
  for (const s of storeEdges.keys()) visit(s, []);
  return problems;
}

let rules;
try {
  rules = readRules();
} catch (e) {
  console.error(`check-imports: ${e.message}`);
  process.exit(2);
}
const problems = check(rules, srcDir);
if (problems.length) {
  console.error(`check-imports: ${problems.length} import(s) break the rules of ARCHITECTURE.md:`);
  for (const p of problems) console.error('  ' + p);
  process.exit(1);
}
console.log(`check-imports: the imports of ${posix(relative(process.cwd(), srcDir)) || '.'} follow ARCHITECTURE.md`);
