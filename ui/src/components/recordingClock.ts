// The one clock of the recording in progress, for every component that shows it (the rail's
// record button, the status card): the seconds since the running row's start in the library, on
// one tick shared by all of them, so two places never show two times.
//
// A recording that the library does not list yet (a manual start is listed with the next
// listing, which is asked for here) counts from the moment the page first saw it; that moment is
// shared too.
//   const rec = useRecordingStatus();
//   const seconds = useRecordingClock(rec.isRecording);
import { computed, getCurrentScope, onScopeDispose, ref, watch, type Ref } from 'vue';
import { elapsedSecs, runningStartMs } from '../lib/recordingClock';
import { useLibraryStore } from '../stores/library';

const now = ref(Date.now());
// When the page first saw a recording that the library does not list yet.
const seenAt = ref<number | null>(null);

// The tick lands on whole seconds after the start it counts from, so the shown second turns when
// a second of the recording is full, not up to a second later.
let users = 0;
let anchor = 0;
let wait: ReturnType<typeof setTimeout> | null = null;
let every: ReturnType<typeof setInterval> | null = null;
function stopTick() {
  if (wait !== null) clearTimeout(wait);
  if (every !== null) clearInterval(every);
  wait = every = null;
}
function startTick() {
  stopTick();
  const t = Date.now();
  now.value = t;
  const into = (((t - anchor) % 1000) + 1000) % 1000;
  wait = setTimeout(
    () => {
      wait = null;
      now.value = Date.now();
      every = setInterval(() => (now.value = Date.now()), 1000);
    },
    into === 0 ? 1000 : 1000 - into,
  );
}
function alignTo(start: number | null) {
  if (start === null || start === anchor) return;
  anchor = start;
  if (users > 0) startTick();
}

export function useRecordingClock(isRecording: Ref<boolean>) {
  const library = useLibraryStore();
  const rowStart = computed(() => runningStartMs(library.rows));
  users += 1;
  if (users === 1) startTick();
  if (getCurrentScope())
    onScopeDispose(() => {
      users -= 1;
      if (users <= 0) {
        users = 0;
        stopTick();
      }
    });

  watch(
    [isRecording, rowStart],
    ([on, start]) => {
      if (!on) {
        seenAt.value = null;
        return;
      }
      if (start === null && seenAt.value === null) {
        seenAt.value = Date.now();
        void library.fetchRecordings();
      }
      alignTo(start ?? seenAt.value);
    },
    { immediate: true },
  );

  return computed(() => {
    if (!isRecording.value) return 0;
    return elapsedSecs(rowStart.value ?? seenAt.value, now.value);
  });
}
