// The front end's import rules (ARCHITECTURE.md, "The front end") as the test command checks
// them: the tree as it stands follows them, and each kind of forbidden import is caught.
//   node --test scripts/check-imports.test.mjs
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const script = join(ui, 'scripts', 'check-imports.mjs');
const architecture = resolve(ui, '..', 'ARCHITECTURE.md');
const dirs = [];
after(() => dirs.forEach((d) => rmSync(d, { recursive: true, force: true })));

function run(args) {
  const r = spawnSync(process.execPath, [script, ...args], { encoding: 'utf8' });
  return { code: r.status, out: r.stdout + r.stderr };
}

// A small source tree, checked against the real table.
function tree(files) {
  const dir = mkdtempSync(join(tmpdir(), 'check-imports-'));
  dirs.push(dir);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return run(['--architecture', architecture, '--src', dir]);
}

const fine = {
  'lib/format.ts': "import { t } from '../i18n/index';\nexport const f = t;\n",
  'i18n/index.ts': 'export const t = 1;\n',
  'stores/cloud/account.ts': "import { f } from '../../lib/format';\nexport const a = f;\n",
  'stores/library.ts': "import { a } from './cloud/account';\nexport const l = a;\n",
  'views/library/RunDetail.vue': '<script setup lang="ts">\nimport { l } from \'../../stores/library\';\n</script>\n',
};

describe('the front end’s import rules', () => {
  it('the tree as it stands follows them', () => {
    const r = run([]);
    assert.match(r.out, /follow ARCHITECTURE\.md/);
    assert.equal(r.code, 0);
  });

  const cases = [
    ['a tree that follows the table', {}, null],
    [
      'lib reaching up into a view',
      {
        'lib/x.ts': "import { v } from '../views/uploads/logic';\n",
        'views/uploads/logic.ts': 'export const v = 1;\n',
      },
      'lib/x.ts:1: lib (layer 1) may not import views (layer 5): ../views/uploads/logic',
    ],
    [
      'a component importing a view in a .vue file, on its third line',
      {
        'components/Rail.vue':
          '<script setup lang="ts">\n// the rail\nimport Cats from \'../views/library/Cats.vue\';\n</script>\n',
        'views/library/Cats.vue': '<template></template>\n',
      },
      'components/Rail.vue:3: components (layer 4) may not import views (layer 5)',
    ],
    [
      'a re-export counts too',
      { 'api/x.ts': "export * from '../lib/format';\n" },
      'api/x.ts:1: api (layer 0) may not import lib (layer 1)',
    ],
    [
      'a dynamic import counts too',
      { 'lib/y.ts': "export const m = () => import('../stores/library');\n" },
      'lib/y.ts:1: lib (layer 1) may not import stores (layer 3)',
    ],
    [
      'the account store importing the library store',
      { 'stores/cloud/account.ts': "import { l } from '../library';\nexport const a = l;\n" },
      'the cloud store may not import the library store',
    ],
    [
      'a store the table does not name',
      { 'stores/extra.ts': "import { l } from './library';\n" },
      'stores/extra.ts is in no row of the front-end stores table',
    ],
    [
      'a module of a store importing a store its row does not name',
      { 'stores/cloud/uploadQueue/runner.ts': "import { l } from '../../library';\n" },
      'the uploads store may not import the library store',
    ],
    [
      'a store and its modules import each other',
      {
        'stores/cloud/uploads.ts': "import { r } from './uploadQueue/runner';\nexport const u = r;\n",
        'stores/cloud/uploadQueue/runner.ts': "import { a } from '../account';\nexport const r = a;\n",
      },
      null,
    ],
    ['a file in no piece', { 'widgets/w.ts': 'export const w = 1;\n' }, 'widgets/w.ts: belongs to no piece'],
  ];
  for (const [name, files, problem] of cases) {
    it(name, () => {
      const r = tree({ ...fine, ...files });
      if (problem === null) {
        assert.match(r.out, /follow ARCHITECTURE\.md/);
        assert.equal(r.code, 0);
      } else {
        assert.ok(r.out.includes(problem), r.out);
        assert.equal(r.code, 1);
      }
    });
  }

  it('finds a circle among the stores', () => {
    const r = tree({ ...fine, 'stores/cloud/account.ts': "import { l } from '../library';\nexport const a = l;\n" });
    assert.match(r.out, /circle: (library → cloud → library|cloud → library → cloud)/);
  });
});
