// The points of view of the shown run: which one plays, where its video comes from (the local
// file, or the cloud's stream address fetched when a cloud view is first chosen), and the switch
// from one to another at the same moment of the fight.
import { computed, ref, watch } from 'vue';
import * as cmd from '../../api/commands';
import { convertFileSrc } from '../../api/bridge';
import { switchStartAt } from '../../lib/analysis';
import type { Perspective, RunId, RunRow } from '../../lib/runModel';
import { useLibraryStore } from '../../stores/library';

interface Playback {
  stream: string;
  embed: string | null;
  failed?: boolean;
}

// A cloud view plays once the service has processed it.
export const ready = (p: Perspective) => !p.status || p.status === 'ready';

export function usePerspectives(run: () => RunRow) {
  const library = useLibraryStore();
  const activeId = ref<RunId | ''>('');
  // Where the video starts when a view is switched (seconds of video time).
  const startAt = ref(0);
  const playback = ref<Record<string, Playback>>({});

  const povs = computed(() => run().perspectives);
  const active = computed(() => povs.value.find((p) => p.id === activeId.value) ?? null);
  const leadIn = computed(() => active.value?.leadInMs ?? povs.value[0]?.leadInMs ?? 0);
  const cloudView = computed(() => (active.value && !active.value.isLocal ? active.value : null));
  const source = computed(() => {
    const p = active.value;
    if (p?.isLocal) return convertFileSrc(p.src);
    if (p && !p.isLocal) return playback.value[p.id]?.stream ?? '';
    const file = run().detail.filePath;
    return file ? convertFileSrc(file) : '';
  });
  const embedFallback = computed(() => (cloudView.value ? (playback.value[cloudView.value.id]?.embed ?? null) : null));

  // A view asked for from elsewhere (the uploads page) first, then the one kept; else the user's
  // preferred character's, their own, or the first that plays.
  function choose() {
    const list = povs.value;
    const pending = library.pendingPerspectiveId;
    const pend = pending ? list.find((p) => p.id === pending && ready(p)) : undefined;
    if (pend) {
      library.pendingPerspectiveId = null;
      activeId.value = pend.id;
      return;
    }
    if (list.some((p) => p.id === activeId.value)) return;
    const readyList = list.filter(ready);
    const pref = library.preferredPerspectiveCharacter;
    const chosen =
      readyList.find((p) => pref && p.character === pref && !p.isMe) ?? readyList.find((p) => p.isMe) ?? readyList[0];
    activeId.value = chosen?.id ?? '';
  }

  // Another run: nothing of the last one's choice stays.
  function reset() {
    activeId.value = '';
    startAt.value = 0;
    choose();
  }

  async function fetchPlayback(p: Extract<Perspective, { isLocal: false }>) {
    try {
      const u = await cmd.cloudPlaybackUrl({ recordingId: p.id });
      // An answer without a stream is no address: the view cannot play.
      if (!u.stream_url) throw new Error('no stream address');
      playback.value = { ...playback.value, [p.id]: { stream: u.stream_url, embed: u.embed_url } };
    } catch (e) {
      console.warn('[perspective] playback URL fetch failed:', e);
      playback.value = { ...playback.value, [p.id]: { stream: '', embed: null, failed: true } };
    }
  }

  // Switches to a view at the same moment of the fight (or shortly before `moment`, a moment of
  // the fight in the current video's time).
  function switchTo(id: RunId, videoNow: number, moment?: number): boolean {
    const p = povs.value.find((x) => x.id === id);
    if (!p || p.id === activeId.value || !ready(p)) return false;
    startAt.value = switchStartAt(videoNow, leadIn.value, p.leadInMs, moment);
    library.setPreferredPerspectiveCharacter(p.isMe ? null : p.character);
    activeId.value = p.id;
    return true;
  }

  watch(povs, choose);
  // Whenever a ready cloud view is active without an address, including the one chosen when the
  // detail opens.
  watch(
    activeId,
    (id) => {
      const p = povs.value.find((x) => x.id === id);
      if (p && !p.isLocal && ready(p) && !playback.value[p.id]) void fetchPlayback(p);
    },
    { immediate: true },
  );

  return {
    activeId,
    startAt,
    playback,
    povs,
    active,
    leadIn,
    cloudView,
    source,
    embedFallback,
    ready,
    reset,
    switchTo,
  };
}
