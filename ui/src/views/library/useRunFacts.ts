// The shown run's own facts that its row does not carry, read from the native side: the boss
// health curve, whether the advanced combat log was off, whether its phases were found with an
// older encounter table, and its audio tracks. Answers for a run no longer shown are dropped. A
// failed read leaves the fact unknown (no curve, no tracks, no note).
import { ref } from 'vue';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import type { RunRow } from '../../lib/runModel';

export function useRunFacts() {
  const bossHp = ref<{ time: number; hp: number }[]>([]);
  const advancedOff = ref(false);
  const phasesStale = ref(false);
  const audioTracks = ref<{ label: string; path: string }[]>([]);
  let gen = 0;

  function load(r: RunRow) {
    const mine = ++gen;
    bossHp.value = [];
    advancedOff.value = false;
    phasesStale.value = false;
    audioTracks.value = [];
    if (r.source !== 'local') return;
    const ignore = (what: string) => (e: unknown) => console.warn(`[run] ${what} unavailable:`, readError(e).text);
    if (r.mode === 'raid' && !r.detail.hp.length) {
      cmd
        .getBossHp({ id: r.id })
        .then((list) => {
          if (mine === gen) bossHp.value = list.map((s) => ({ time: s.t, hp: s.hp }));
        })
        .catch(ignore('boss health'));
    }
    if (r.detail.filePath) {
      cmd
        .recordingAdvancedLogging({ id: r.id, filePath: r.detail.filePath })
        .then((v) => {
          if (mine === gen) advancedOff.value = v === false;
        })
        .catch(ignore('advanced logging'));
      cmd
        .getAudioTracks({ filePath: r.detail.filePath })
        .then((list) => {
          if (mine === gen) audioTracks.value = list;
        })
        .catch(ignore('audio tracks'));
    }
    if (r.detail.spans.some((s) => s.kind === 'phase')) {
      cmd
        .recordingPhasesStale({ id: r.id })
        .then((v) => {
          if (mine === gen) phasesStale.value = !!v;
        })
        .catch(ignore('phase check'));
    }
  }

  return { bossHp, advancedOff, phasesStale, audioTracks, load };
}
