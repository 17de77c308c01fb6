// The program's own library.db for the browser tests: rows written with sqlite3 while the
// program is stopped (it made the schema on its first start and reads them on its next), the
// analysis of real combat-log slices through e2e_analyse_slice, and real short MP4s made with
// ffmpeg.
import { execFileSync } from 'node:child_process';
import { existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startApp } from './harness.mjs';

// Statements go in on standard input: a row with a fight's meter events is megabytes long.
export function sql(db, statement) {
  return execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', db], { input: statement, encoding: 'utf8', maxBuffer: 256 << 20 });
}
export function sqlJson(db, statement) {
  const out = execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 5000', '-json', db], { input: statement, encoding: 'utf8', maxBuffer: 256 << 20 });
  return out.trim() ? JSON.parse(out) : [];
}
export const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : typeof v === 'boolean' ? (v ? '1' : '0') : `'${String(v).replaceAll("'", "''")}'`);
const j = (v) => (v === null || v === undefined ? 'NULL' : q(typeof v === 'string' ? v : JSON.stringify(v)));

// One row as the recorder writes it when a recording ends (lists as JSON text or values).
export function insertRecording(db, r) {
  const cols = {
    id: q(r.id), content_type: q(r.content_type ?? 'raid'), title: q(r.title), encounter_id: q(r.encounter_id),
    difficulty: q(r.difficulty), pull_number: q(r.pull_number ?? 1), started_at: q(r.started_at), ended_at: q(r.ended_at),
    success: q(r.success), file_path: q(r.file_path), deaths: q((typeof r.deaths === 'string' ? JSON.parse(r.deaths) : r.deaths ?? []).length),
    deaths_json: j(r.deaths ?? []), mplus_json: j(r.keystone), roster_json: j(r.roster ?? []), boss_hp_json: j(r.boss_hp ?? []),
    aborted: '0', interrupts_json: j(r.interrupts ?? []), permanent: '0', recorder: q(r.recorder), bosses_json: j(r.bosses ?? []),
    meter_events_json: j(r.meter_events ?? []), spans_json: j(r.spans ?? []), lowest_hp_pct: q(r.lowest_hp_pct),
    file_size: q(r.file_size), lead_in_ms: q(r.lead_in_ms), source_recording_id: q(r.source_recording_id),
    recorder_guid: q(r.recorder_guid), advanced_logging: q(r.advanced_logging), keystone_map_id: q(r.keystone_map_id),
    pvp_json: j(r.pvp),
  };
  sql(db, `INSERT INTO recordings (${Object.keys(cols).join(', ')}) VALUES (${Object.values(cols).join(', ')})`);
}

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    if (check()) return;
    if (Date.now() > end) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Starts the program once (it makes its data folder and library.db), stops it, lets `seed`
// write rows and files, and starts it again on the same folders. The app has `db`.
export async function startWithLibrary(seed, options = {}) {
  const first = await startApp(options);
  const db = join(first.dataDir, 'library.db');
  try {
    await until(() => existsSync(db) && sql(db, "SELECT count(*) FROM sqlite_master WHERE name = 'recordings'").trim() === '1', 'library schema');
  } finally {
    await first.stop({ keep: true });
  }
  await seed({ db, dataDir: first.dataDir, recordingsDir: first.recordingsDir });
  const app = await startApp({ ...options, root: first.root });
  app.db = db;
  return app;
}

// The real combat logs (read in place), or null when this machine has none.
export function realData(...parts) {
  const dir = process.env.KORVALEN_REAL_DATA || process.env.KORVALEN_TESTDATA_DIR;
  if (!dir) return null;
  const p = join(dir, ...parts);
  return existsSync(p) ? p : null;
}
// A skip under CI is a failure, as with the native tests.
export function skipWithoutRealData(t, path) {
  if (path) return false;
  const text = 'real combat logs not found (KORVALEN_REAL_DATA / KORVALEN_TESTDATA_DIR)';
  if (process.env.CI) throw new Error(text);
  t.skip(text);
  return true;
}

// The program's analysis of a slice with the data folder's encounter database.
export function analyseSlice(slice, dataDir) {
  const bin = process.env.KORVALEN_ANALYSE_SLICE;
  if (!bin) throw new Error('KORVALEN_ANALYSE_SLICE must name the e2e_analyse_slice executable');
  return JSON.parse(execFileSync(bin, [slice, dataDir], { encoding: 'utf8', maxBuffer: 256 << 20 }));
}

// A test video of `secs` seconds with a moving picture, a key frame every second and a sound
// track: ten seconds encoded, then repeated by stream copy (quick even for a long fight).
export function makeVideo(path, secs) {
  const part = path + '.part.mp4';
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=480x270:rate=30:duration=10', '-f', 'lavfi',
    '-i', 'sine=frequency=440:duration=10', '-c:v', 'libx264', '-preset', 'ultrafast', '-crf', '32', '-g', '30', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '48k', '-shortest', part]);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-stream_loop', String(Math.ceil(secs / 10) - 1), '-i', part, '-c', 'copy',
    '-movflags', '+faststart', path]);
  rmSync(part, { force: true });
}

export function probeDuration(path) {
  return Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', path], { encoding: 'utf8' }));
}
