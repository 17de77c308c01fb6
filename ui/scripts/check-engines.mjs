// Checks that every installed package of the front end and of the browser tests accepts the
// oldest Node we support (Debian 12's own nodejs), so the toolchain keeps building there even
// when the machine running this has a newer Node.
//   node scripts/check-engines.mjs [--node 18.20.0] [node_modules folder ...]
// Without folders it checks ui/node_modules and tests/e2e/node_modules (those that exist).
// Exits 1 and lists the offenders when a package's `engines.node` range excludes the version.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const semver = require('semver');

const args = process.argv.slice(2);
let target = '18.20.0';
const folders = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--node') target = args[++i];
  else folders.push(resolve(args[i]));
}
if (!semver.valid(target)) {
  console.error(`check-engines: "${target}" is not a version`);
  process.exit(2);
}
if (folders.length === 0) {
  for (const f of [join(here, '..', 'node_modules'), join(here, '..', '..', 'tests', 'e2e', 'node_modules')]) {
    if (existsSync(f)) folders.push(resolve(f));
  }
}

// Every package folder below a node_modules folder, nested ones included.
function packages(modules) {
  const out = [];
  if (!existsSync(modules)) return out;
  for (const name of readdirSync(modules)) {
    if (name.startsWith('.')) continue;
    const dir = join(modules, name);
    if (name.startsWith('@')) {
      for (const sub of readdirSync(dir)) out.push(join(dir, sub));
    } else {
      out.push(dir);
    }
  }
  return out.flatMap((dir) => [dir, ...packages(join(dir, 'node_modules'))]);
}

const offenders = [];
const unreadable = [];
let checked = 0;
for (const modules of folders) {
  for (const dir of packages(modules)) {
    const file = join(dir, 'package.json');
    if (!existsSync(file)) continue;
    let pkg;
    try {
      pkg = JSON.parse(readFileSync(file, 'utf8'));
    } catch (e) {
      unreadable.push(`${file}: ${e.message}`);
      continue;
    }
    checked++;
    const range = pkg.engines && typeof pkg.engines === 'object' ? pkg.engines.node : undefined;
    if (range === undefined || range === null || String(range).trim() === '') continue;
    if (!semver.validRange(String(range))) {
      offenders.push(`${pkg.name}@${pkg.version} (${dir}): engines.node "${range}" is not a valid range`);
    } else if (!semver.satisfies(target, String(range), { includePrerelease: true })) {
      offenders.push(`${pkg.name}@${pkg.version} (${dir}): engines.node "${range}" excludes ${target}`);
    }
  }
}

for (const u of unreadable) console.error(`check-engines: unreadable ${u}`);
if (offenders.length) {
  console.error(`check-engines: ${offenders.length} package(s) do not run on Node ${target}:`);
  for (const o of offenders) console.error('  ' + o);
  process.exit(1);
}
if (unreadable.length) process.exit(1);
console.log(`check-engines: ${checked} packages in ${folders.length} folder(s) accept Node ${target}`);
