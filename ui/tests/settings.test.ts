// The settings form helpers, the settings store's safe load and save, the MJPEG splitter, cover
// slot geometry and the help renderer.
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { i18n, setLocale } from '../src/i18n';
import { aspectHeight, dragGeometry } from '../src/lib/coverSlots';
import { escapeHtml, parseHelp, renderBody } from '../src/lib/helpDoc';
import { MjpegParser } from '../src/lib/mjpeg';
import {
  appName,
  guessVersion,
  hasApp,
  kibToMbps,
  maskEmail,
  mbpsToKib,
  normalise,
  overnight,
  resolutionOptions,
  sectionDirty,
  todaySpans,
  toggleDay,
  videoSize,
} from '../src/lib/settingsForm';
import type { UserSettings } from '../src/api/generated/commands';
import { useSettingsStore } from '../src/stores/settings';
import VideoSection from '../src/views/settings/VideoSection.vue';
import { deferred, fakeNative, flush, settingsView } from './helpers';

describe('settings form helpers', () => {
  it.each([
    ['D:\\Games\\World of Warcraft\\_classic_era_\\Logs\\', 'classic_era'],
    ['C:\\World of Warcraft\\_xptr_\\Logs', 'ptr'],
    ['/games/wow/_retail_/Logs/', 'retail'],
    ['C:\\World of Warcraft\\_classic_\\Logs', 'classic'],
    ['C:\\World of Warcraft\\_beta_\\Logs', 'beta'],
    ['C:\\Logs', 'other'],
  ])('guesses the version of %s', (path, version) => expect(guessVersion(path)).toBe(version));

  it('converts the upload limit between MB/s and KiB/s', () => {
    expect(mbpsToKib(1.5)).toBe(1536);
    expect(kibToMbps(1000)).toBe(0.98);
    expect(kibToMbps(0)).toBe(0);
    expect(mbpsToKib(-2)).toBe(0);
    expect(mbpsToKib(Number.NaN)).toBe(0);
  });

  it('toggles quiet-window days: empty means every day, the last day stays, seven days empty the list', () => {
    expect(toggleDay([], 2)).toEqual([0, 1, 3, 4, 5, 6]);
    expect(toggleDay([4], 4)).toEqual([4]);
    expect(toggleDay([0, 1, 2, 3, 5, 6], 4)).toEqual([]);
    expect(toggleDay([5, 1], 3)).toEqual([1, 3, 5]);
  });

  it('draws an overnight window on its own day and the next morning', () => {
    const w = { label: '', start: '22:00', end: '02:00', days: [4] };
    expect(overnight(w)).toBe(true);
    expect(todaySpans([w], 4)).toEqual([{ from: 91.67, to: 100 }]);
    expect(todaySpans([w], 5)).toEqual([{ from: 0, to: 8.33 }]);
    expect(todaySpans([w], 6)).toEqual([]);
    expect(todaySpans([{ label: '', start: '25:00', end: '02:00', days: [] }], 0)).toEqual([]);
    expect(todaySpans([{ label: '', start: '10:00', end: '10:00', days: [] }], 0)).toEqual([]);
  });

  it('estimates video sizes', () => {
    expect(videoSize('medium', 20)).toBe('1.2 GB');
    expect(videoSize('low', 5)).toBe('150 MB');
  });

  it('lists resolutions without duplicates, monitors first, the current value last', () => {
    const opts = resolutionOptions([{ width: 1920, height: 1080 }], 'Monitor', false, { w: 1600, h: 900 });
    expect(opts.map((o) => o.label)).toEqual([
      'Monitor (1920 × 1080)',
      '4K (3840 × 2160)',
      '1440p (2560 × 1440)',
      '720p (1280 × 720)',
      '1600 × 900',
    ]);
  });

  it('masks the e-mail and normalises app names', () => {
    expect(maskEmail('jaina@example.com')).toBe('j•••@•••.com');
    expect(maskEmail('@x')).toBe('•••');
    expect(appName(' discord ')).toBe('discord.exe');
    expect(appName('Discord.EXE')).toBe('Discord.EXE');
    expect(hasApp(['discord.exe'], 'Discord.exe')).toBe(true);
  });

  it('normalises a loaded view and marks a section dirty only while its keys differ', () => {
    const f = normalise({
      ...settingsView(),
      mic_gate_db: 'x',
      audio_apps: null,
      mic_volume: null,
      mic_device_id: 5,
      encoder: '',
    } as unknown as UserSettings);
    expect([f.mic_gate_db, f.audio_apps, f.mic_volume, f.mic_device_id, f.encoder]).toEqual([-60, [], 1, null, 'auto']);
    const snap = JSON.parse(JSON.stringify(f));
    f.raid_lfr = !snap.raid_lfr;
    expect(sectionDirty(f, snap, 'act')).toBe(true);
    f.raid_lfr = snap.raid_lfr;
    expect(sectionDirty(f, snap, 'act')).toBe(false);
  });
});

describe('settings store', () => {
  beforeEach(() => setActivePinia(createPinia()));

  it('a failed load keeps the built-in form and refuses to save it', async () => {
    const native = fakeNative({
      get_settings: () => {
        throw 'path contains invalid UTF-8 characters';
      },
      save_settings: () => null,
    });
    const s = useSettingsStore();
    await s.load();
    expect(s.loadError).toBe('path contains invalid UTF-8 characters');
    s.form.record_raid = false;
    expect(s.canSave).toBe(false);
    expect(await s.save()).toBe(false);
    expect(native.callsOf('save_settings')).toEqual([]);

    // An error without a text still counts as one (the page's headline says what failed).
    native.handlers.get_settings = () => {
      throw '';
    };
    await s.load();
    expect(s.loadError).toBe('');
    expect(s.canSave).toBe(false);
  });

  it('moves the snapshot only once the save answered; a failed save stays unsaved', async () => {
    const answer = deferred<null>();
    const native = fakeNative({
      get_settings: () => settingsView({ mic_device_id: null, mic_volume: 1 }),
      save_settings: () => answer.promise,
    });
    const s = useSettingsStore();
    await s.load();
    s.form.mic_device_id = 'mic-2';
    s.form.mic_volume = 0.5;
    expect([...s.dirtySections]).toEqual(['audio']);
    const saving = s.save();
    await flush();
    expect(s.dirty).toBe(true);
    expect(native.callsOf('save_settings')[0]!.settings).toMatchObject({ mic_device_id: 'mic-2', mic_volume: 0.5 });
    answer.resolve(null);
    expect(await saving).toBe(true);
    expect(s.dirty).toBe(false);

    native.handlers.save_settings = () => {
      throw 'No space left on device';
    };
    s.form.desktop_volume = 0.2;
    expect(await s.save()).toBe(false);
    expect(s.dirty).toBe(true);
    expect(s.saveError).toBe('No space left on device');
    s.discard();
    expect(s.form.desktop_volume).toBe(1);
  });
});

describe('MJPEG splitter', () => {
  const part = (bytes: number[]) => {
    const head = new TextEncoder().encode(
      `--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${bytes.length}\r\n\r\n`,
    );
    return new Uint8Array([...head, ...bytes, 13, 10]);
  };
  it('returns two frames of one chunk in order and a split frame once complete', () => {
    const p = new MjpegParser();
    const a = part([1, 2, 3]);
    const b = part([4, 5]);
    const both = new Uint8Array([...a, ...b]);
    expect(p.push(both).map((x) => [...x])).toEqual([
      [1, 2, 3],
      [4, 5],
    ]);
    const c = part([7, 8, 9, 10]);
    expect(p.push(c.subarray(0, c.length - 4))).toEqual([]);
    expect(p.push(c.subarray(c.length - 4)).map((x) => [...x])).toEqual([[7, 8, 9, 10]]);
  });
  it('skips a part without Content-Length and reads the header in any case', () => {
    const p = new MjpegParser();
    const bad = new TextEncoder().encode('--frame\r\nContent-Type: image/jpeg\r\n\r\n');
    const good = new TextEncoder().encode('--frame\r\ncontent-length:2\r\n\r\n');
    expect(p.push(new Uint8Array([...bad, ...good, 9, 9, 13, 10])).map((x) => [...x])).toEqual([[9, 9]]);
  });
});

describe('cover slot geometry', () => {
  const slot = { x_pct: 5, y_pct: 5, w_pct: 25, h_pct: 15 };
  it.each([
    ['sw far left', 'sw', -50, 0, { x_pct: 0, y_pct: 5, w_pct: 30, h_pct: 15 }],
    ['sw far right', 'sw', 80, 0, { x_pct: 28, y_pct: 5, w_pct: 2, h_pct: 15 }],
    ['se grows', 'se', 10, 5, { x_pct: 5, y_pct: 5, w_pct: 35, h_pct: 20 }],
    ['move clamps', 'move', 90, -20, { x_pct: 75, y_pct: 0, w_pct: 25, h_pct: 15 }],
    ['nw to the corner', 'nw', -10, -10, { x_pct: 0, y_pct: 0, w_pct: 30, h_pct: 20 }],
  ] as const)('%s', (_, op, dx, dy, want) => expect(dragGeometry(op, slot, dx, dy)).toEqual(want));
  it('keeps the aspect ratio: the height follows the width, the bottom stays for top handles', () => {
    const g = dragGeometry('ne', { x_pct: 10, y_pct: 50, w_pct: 20, h_pct: 10 }, 20, 0, true);
    expect(g.w_pct).toBe(40);
    expect(g.h_pct).toBe(20);
    expect(g.y_pct).toBe(40);
    expect(aspectHeight(20, 400, 100)).toBe(5);
  });
});

describe('help document', () => {
  it('gives sections ids by title with umlauts written out, numbered repeats and dropped numbers', () => {
    const doc = parseHelp(
      '# Hilfe\r\nLead one\n---\nlead two\n## 1. Audio\nA\n## Audio\nB\n---\n## Übersicht & Tipps\nC\n## ???\n',
    );
    expect(doc.title).toBe('Hilfe');
    expect(doc.lead).toBe('Lead one lead two');
    expect(doc.sections.map((s) => s.id)).toEqual(['audio', 'audio-2', 'uebersicht-tipps', 'section']);
    expect(doc.sections[0].title).toBe('Audio');
    expect(doc.sections[1].html).toBe('<p>B</p>');
  });
  it('escapes all text and only allows web links, as data addresses', () => {
    const html = renderBody(
      '<img src=x onerror=alert(1)> **bold** `a<b` [site](https://x.example/?a=1&b=2) [bad](javascript:alert(1))',
    );
    expect(html).not.toContain('<img');
    expect(html).toContain('&lt;img src=x onerror=alert(1)&gt;');
    expect(html).toContain('<strong>bold</strong>');
    expect(html).toContain('<code>a&lt;b</code>');
    expect(html).toContain('data-url="https://x.example/?a=1&amp;b=2"');
    expect(html).not.toContain('javascript:');
    expect(escapeHtml('"\'')).toBe('&quot;&#39;');
  });
  it('renders tables, lists with continuation lines and headings', () => {
    const html = renderBody(
      '### Keys\n| Key | Action |\n|---|---|\n| F | full |\n\n- one\n  more\n- two\n\n1. first\n2. second',
    );
    expect(html).toBe(
      '<h3>Keys</h3><div class="table-wrap"><table><thead><tr><th>Key</th><th>Action</th></tr></thead><tbody><tr><td>F</td><td>full</td></tr></tbody></table></div>' +
        '<ul><li>one more</li><li>two</li></ul><ol><li>first</li><li>second</li></ol>',
    );
  });
});

describe('encoder list', () => {
  beforeEach(() => setActivePinia(createPinia()));
  afterEach(() => setLocale('en'));

  it('names the automatic choice in the page language and marks the others GPU or CPU', async () => {
    fakeNative({
      get_settings: () => settingsView(),
      get_display_resolutions: () => [],
      get_available_encoders: () => [
        { id: 'auto', name: 'Auto (recommended)', hw: true },
        { id: 'h264', name: 'NVIDIA NVENC H.264', hw: true },
        { id: 'cpu', name: 'CPU H.264 (Software)', hw: false },
      ],
    });
    await useSettingsStore().load();
    setLocale('de');
    const w = mount(VideoSection, { global: { plugins: [i18n] } });
    await flush();
    const options = () => w.findAll('[data-testid=encoder] option').map((o) => o.text());
    expect(options()).toEqual(['Auto (empfohlen)', '[GPU] NVIDIA NVENC H.264', '[CPU] CPU H.264 (Software)']);
    setLocale('en');
    await flush();
    expect(options()[0]).toBe('Auto (recommended)');
    w.unmount();
  });
});
