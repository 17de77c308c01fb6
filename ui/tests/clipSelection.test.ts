// The player by keyboard: the seek keys move the video and leave it playing or paused as it was;
// the progress bar and both ends of the selection band are sliders; the marks I and O (and the
// clip tools' Set start / Set end) put the selection's ends at the current time.
import { enableAutoUnmount, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { RecordingRow } from '../src/api/generated/commands';
import ClipEditModal from '../src/components/ClipEditModal.vue';
import { i18n, setLocale } from '../src/i18n';
import { buildLocalRun } from '../src/lib/runModel';
import PlayerProgress from '../src/player/PlayerProgress.vue';
import { markEnd, markStart, sliderKey } from '../src/player/selection';
import RunDetail from '../src/views/library/RunDetail.vue';
import { fakeNative, flush, rid, row } from './helpers';

beforeEach(() => {
  setActivePinia(createPinia());
  setLocale('en');
});
enableAutoUnmount(afterEach);

describe('marks and slider keys', () => {
  const none = { s: 0, e: 0 };
  it.each([
    ['start without a selection opens 10 s from it', markStart(none, 60, 300), { s: 60, e: 70 }],
    ['start near the end stops at the video’s end', markStart(none, 295, 300), { s: 295, e: 300 }],
    ['start at the very end keeps half a second', markStart(none, 300, 300), { s: 299.5, e: 300 }],
    ['start before the end keeps the end', markStart({ s: 10, e: 40 }, 25, 300), { s: 25, e: 40 }],
    ['start at or after the end opens 10 s from it', markStart({ s: 10, e: 40 }, 39.8, 300), { s: 39.8, e: 49.8 }],
    ['end without a selection closes 10 s up to it', markEnd(none, 60, 300), { s: 50, e: 60 }],
    ['end near the start begins at 0', markEnd(none, 4, 300), { s: 0, e: 4 }],
    ['end at 0 keeps half a second', markEnd(none, 0, 300), { s: 0, e: 0.5 }],
    ['end after the start keeps the start', markEnd({ s: 10, e: 40 }, 55, 300), { s: 10, e: 55 }],
    ['end before the start closes 10 s up to it', markEnd({ s: 30, e: 40 }, 20, 300), { s: 10, e: 20 }],
    ['end past the video stops at its end', markEnd({ s: 10, e: 40 }, 320, 300), { s: 10, e: 300 }],
    ['an unknown length does not cut the selection', markStart(none, 60, 0), { s: 60, e: 70 }],
  ])('%s', (_n, got, want) => expect(got).toEqual(want));

  const r = { min: 10, max: 100, step: 5, page: 30 };
  it.each([
    ['ArrowRight', 50, 55],
    ['ArrowUp', 50, 55],
    ['ArrowLeft', 50, 45],
    ['ArrowDown', 50, 45],
    ['PageUp', 50, 80],
    ['PageDown', 50, 20],
    ['Home', 50, 10],
    ['End', 50, 100],
    ['ArrowRight', 98, 100],
    ['PageDown', 20, 10],
    ['Enter', 50, null],
    [' ', 50, null],
    ['d', 50, null],
  ])('%s on %d gives %s', (key, value, want) => expect(sliderKey(key, value, r)).toBe(want));
});

describe('the progress bar and the band as sliders', () => {
  const mountBar = (props: Record<string, unknown> = {}) =>
    mount(PlayerProgress, {
      props: { current: 60, duration: 300, ...props },
      global: { plugins: [i18n] },
      attachTo: document.body,
    });

  it('the bar: time as value and text; arrows, Page Up / Down, Home and End seek and go no further', async () => {
    const w = mountBar();
    const bar = w.get('[data-testid=seek-slider]');
    expect(bar.attributes()).toMatchObject({
      role: 'slider',
      tabindex: '0',
      'aria-valuemin': '0',
      'aria-valuemax': '300',
      'aria-valuenow': '60',
      'aria-valuetext': '01:00 of 05:00',
      'aria-label': 'Position in the video',
    });
    const reached: string[] = [];
    const onWindow = (e: KeyboardEvent) => reached.push(e.key);
    window.addEventListener('keydown', onWindow);
    for (const key of ['ArrowLeft', 'ArrowRight', 'PageUp', 'PageDown', 'Home', 'End', ' ', 'd'])
      await bar.trigger('keydown', { key });
    window.removeEventListener('keydown', onWindow);
    expect(w.emitted('seek')).toEqual([[55], [65], [90], [30], [0], [300]]);
    // Space (play) and the player's letters are the player's, as anywhere on it.
    expect(reached).toEqual([' ', 'd']);
    // No selection: no band and no ends to move.
    expect(w.find('[data-testid=sel-start]').exists()).toBe(false);
  });

  it('each end of the band: its range and time; the arrows move it by a second, never past the other end', async () => {
    const w = mountBar({ selStart: 20, selEnd: 30 });
    const start = w.get('[data-testid=sel-start]');
    const end = w.get('[data-testid=sel-end]');
    expect(start.attributes()).toMatchObject({
      role: 'slider',
      tabindex: '0',
      'aria-valuemin': '0',
      'aria-valuemax': '30',
      'aria-valuenow': '20',
      'aria-valuetext': '00:20',
      'aria-label': 'Start of the selection',
    });
    expect(end.attributes()).toMatchObject({ 'aria-valuemin': '21', 'aria-valuemax': '300', 'aria-valuenow': '30' });
    await start.trigger('keydown', { key: 'ArrowRight' });
    expect(w.emitted('update:selStart')).toEqual([[21]]);
    // The picture shows the moved end.
    expect(w.emitted('seek')).toEqual([[21]]);
    await start.trigger('keydown', { key: 'End' });
    expect(w.emitted('update:selStart')?.at(-1)).toEqual([29.5]);
    await end.trigger('keydown', { key: 'PageUp' });
    expect(w.emitted('update:selEnd')).toEqual([[40]]);
    await end.trigger('keydown', { key: 'Home' });
    expect(w.emitted('update:selEnd')?.at(-1)).toEqual([20.5]);
    expect(w.emitted('update:selStart')).toHaveLength(2);
  });
});

describe('the run detail by keyboard', () => {
  function mountDetail() {
    fakeNative({ get_boss_hp: () => [], recording_advanced_logging: () => true, get_audio_tracks: () => [] });
    const w = mount(RunDetail, {
      props: { run: buildLocalRun(row({ duration_secs: 300 }) as unknown as RecordingRow, null) },
      global: { plugins: [i18n], directives: { tooltip: {} } },
      attachTo: document.body,
    });
    const video = w.get('[data-testid=video]').element as HTMLVideoElement;
    const at = (secs: number) => {
      video.currentTime = secs;
      video.dispatchEvent(new Event('timeupdate'));
    };
    // No time update between presses: a key repeated before the video reports its new time
    // steps on from the time asked for.
    const key = async (k: string, mods: KeyboardEventInit = {}) => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: k, ...mods }));
      await flush();
    };
    return { w, video, at, key };
  }

  it.each([
    ['paused stays paused', false],
    ['playing stays playing', true],
  ])('← and → seek 5 s: %s', async (_n, playing) => {
    const { video, at, key } = mountDetail();
    await flush();
    at(60);
    if (playing) await video.play();
    await key('ArrowLeft');
    expect({ time: video.currentTime, paused: video.paused }).toEqual({ time: 55, paused: !playing });
    await key('ArrowRight');
    await key('ArrowRight');
    expect({ time: video.currentTime, paused: video.paused }).toEqual({ time: 65, paused: !playing });
  });

  it('I and O mark the selection at the current time; the clip tools’ marks do the same', async () => {
    const { w, at, key } = mountDetail();
    await flush();
    const range = () => w.find('[data-testid=sel-range]');
    expect(range().exists()).toBe(false);
    expect(w.find('[data-testid=edit-clip]').exists()).toBe(false);
    at(60);
    await key('i');
    expect(range().text()).toBe('01:00 – 01:10 (00:10)');
    at(72.4);
    await key('o');
    expect(range().text()).toBe('01:00 – 01:12 (00:12)');
    at(30);
    await w.get('[data-testid=mark-start]').trigger('click');
    expect(range().text()).toBe('00:30 – 01:12 (00:42)');
    at(40);
    await w.get('[data-testid=mark-end]').trigger('click');
    expect(range().text()).toBe('00:30 – 00:40 (00:10)');
    expect(w.find('[data-testid=edit-clip]').exists()).toBe(true);
    // The band's ends are on the progress bar now, as sliders of the chosen range.
    expect(w.get('[data-testid=sel-start]').attributes('aria-valuenow')).toBe('30');
    expect(w.get('[data-testid=sel-end]').attributes('aria-valuenow')).toBe('40');
  });
});

describe('the clip dialog', () => {
  it('opens on its name field, preset and selected, so that typing replaces the name', async () => {
    fakeNative({});
    const w = mount(ClipEditModal, {
      props: {
        open: false,
        mode: 'clip',
        recordingId: rid('r1'),
        startSecs: 12,
        endSecs: 23,
        defaultName: 'Boss 00:12–00:23',
      },
      global: { plugins: [i18n], directives: { tooltip: {} } },
      attachTo: document.body,
    });
    await w.setProps({ open: true });
    await flush();
    const input = w.get('[data-testid=clip-name]').element as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect(input.value).toBe('Boss 00:12–00:23');
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, input.value.length]);
  });
});
