import { describe, expect, it } from 'vitest';
import * as cmd from '../src/api/commands';
import { deferred, fakeNative, flush } from './helpers';

describe('tool start and stop', () => {
  it('reach the native side in the order sent, each after the previous answer', async () => {
    const stopAnswer = deferred<null>();
    const native = fakeNative({
      stop_mic_preview: () => stopAnswer.promise,
      start_mic_preview: () => null,
      start_preview: () => 'http://127.0.0.1:9788/stream?token=t',
    });
    // A device change: stop the running preview, start it on the new device.
    const stopped = cmd.stopMicPreview();
    const started = cmd.startMicPreview({ deviceId: 'fakemic' });
    // Another tool's lane is not held up by this one.
    expect(await cmd.startPreview()).toBe('http://127.0.0.1:9788/stream?token=t');
    await flush();
    expect(native.calls.map((c) => c.command)).toEqual(['stop_mic_preview', 'start_preview']);
    stopAnswer.resolve(null);
    await Promise.all([stopped, started]);
    expect(native.calls.map((c) => c.command)).toEqual(['stop_mic_preview', 'start_preview', 'start_mic_preview']);
    expect(native.callsOf('start_mic_preview')).toEqual([{ deviceId: 'fakemic' }]);
  });

  it('go on after a failed call, which its caller still sees', async () => {
    const native = fakeNative({ start_mic_monitor: () => null });
    // stop_mic_monitor has no handler here: the fake answers with the native not-found error.
    await expect(cmd.stopMicMonitor()).rejects.toBe('command stop_mic_monitor not found');
    await cmd.startMicMonitor({ gateDb: -40, deviceId: null });
    expect(native.callsOf('start_mic_monitor')).toEqual([{ gateDb: -40, deviceId: null }]);
  });
});
