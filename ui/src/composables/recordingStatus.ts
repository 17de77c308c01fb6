// The recorder's state as one component sees it: polled at once and then every 2 s while the
// component lives. Every user holds its own copy.
import { onMounted, ref } from 'vue';
import * as cmd from '../api/commands';
import { readError } from '../api/errors';
import { useInterval } from './useInterval';

export const STATUS_POLL_MS = 2000;

export function useRecordingStatus() {
  const isRecording = ref(false);
  const recorderReady = ref(false);
  const gameRunning = ref(false);
  const abandonInSecs = ref<number | null>(null);
  const lastFile = ref<string | null>(null);
  const error = ref('');
  const timer = useInterval();

  async function poll() {
    try {
      isRecording.value = await cmd.getRecordingStatus();
      recorderReady.value = true;
      error.value = '';
    } catch {
      recorderReady.value = false;
    }
    try {
      gameRunning.value = await cmd.isGameRunning();
    } catch {
      gameRunning.value = false;
    }
    try {
      abandonInSecs.value = await cmd.getAbandonCountdown();
    } catch {
      abandonInSecs.value = null;
    }
  }
  async function start() {
    error.value = '';
    try {
      await cmd.startRecording();
      isRecording.value = true;
    } catch (e) {
      error.value = readError(e).text;
    }
  }
  async function stop() {
    error.value = '';
    try {
      lastFile.value = await cmd.stopRecording();
      isRecording.value = false;
    } catch (e) {
      error.value = readError(e).text;
    }
  }
  onMounted(() => {
    void poll();
    timer.start(() => void poll(), STATUS_POLL_MS);
  });
  return { isRecording, recorderReady, gameRunning, abandonInSecs, lastFile, error, start, stop, poll };
}
