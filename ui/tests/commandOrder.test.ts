// Start and stop commands of the microphone preview and the live preview reach the program in
// the order the page meant them: a restart's stop never overtakes its start.
import { mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick } from 'vue';
import { i18n } from '../src/i18n';
import { commandQueue } from '../src/api/commandQueue';
import { useSettingsStore } from '../src/stores/settings';
import AudioSection from '../src/views/settings/AudioSection.vue';
import LivePreview from '../src/views/settings/LivePreview.vue';
import { deferred, fakeNative, flush, settingsView } from './helpers';

const global = { plugins: [i18n], directives: { tooltip: {} } };

describe('command queue', () => {
  it('sends each command once the one before it answered or failed', async () => {
    const send = commandQueue();
    const first = deferred<string>();
    const order: string[] = [];
    const a = send(() => (order.push('a sent'), first.promise));
    const b = send(async () => (order.push('b sent'), Promise.reject(new Error('refused'))));
    const c = send(async () => (order.push('c sent'), 'c'));
    await flush();
    expect(order).toEqual(['a sent']);
    first.resolve('a');
    expect(await a).toBe('a');
    await expect(b).rejects.toThrow('refused');
    expect(await c).toBe('c');
    expect(order).toEqual(['a sent', 'b sent', 'c sent']);
  });
});

describe('microphone and live preview commands', () => {
  beforeEach(() => setActivePinia(createPinia()));
  afterEach(() => vi.unstubAllGlobals());

  it('a device change sends the new start only after the stop answered', async () => {
    const stopAnswer = deferred<null>();
    const native = fakeNative({
      get_settings: () => settingsView({ record_mic: true, mic_device_id: null }),
      list_mic_devices: () => [{ id: 'fakemic', name: 'fakemic' }],
      list_audio_apps: () => [],
      start_mic_preview: () => null,
      stop_mic_preview: () => stopAnswer.promise,
    });
    const store = useSettingsStore();
    await store.load();
    const w = mount(AudioSection, { global });
    await flush();
    expect(native.callsOf('start_mic_preview')).toEqual([{ deviceId: null }]);

    store.form.mic_device_id = 'fakemic';
    await nextTick();
    await flush();
    const sent = () => native.calls.map((c) => c.command).filter((c) => /mic_preview/.test(c));
    expect(sent()).toEqual(['start_mic_preview', 'stop_mic_preview']);
    stopAnswer.resolve(null);
    await flush();
    await flush();
    expect(sent()).toEqual(['start_mic_preview', 'stop_mic_preview', 'start_mic_preview']);
    expect(native.callsOf('start_mic_preview').at(-1)).toEqual({ deviceId: 'fakemic' });
    w.unmount();
  });

  it('leaving while the preview starts stops it after the start answered and reads no stream', async () => {
    const startAnswer = deferred<string>();
    const native = fakeNative({
      get_settings: () => settingsView(),
      start_preview: () => startAnswer.promise,
      stop_preview: () => null,
      update_preview_cover_slots: () => null,
    });
    const fetchStub = vi.fn(() => new Promise<Response>(() => {}));
    vi.stubGlobal('fetch', fetchStub);
    await useSettingsStore().load();
    const w = mount(LivePreview, { global });
    await flush();
    w.unmount();
    await flush();
    const sent = () => native.calls.map((c) => c.command).filter((c) => /_preview$/.test(c));
    expect(sent()).toEqual(['start_preview']);
    startAnswer.resolve('http://127.0.0.1:9788/mjpeg?token=abc');
    await flush();
    await flush();
    expect(sent()).toEqual(['start_preview', 'stop_preview']);
    expect(fetchStub).not.toHaveBeenCalled();
  });
});
