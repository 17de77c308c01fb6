// The Warcraft Logs link of the shown run: the address stored with the run, or one searched for
// the character the user watches the fight as; the search's message shows for 5 s.
import { computed, ref } from 'vue';
import { useI18n } from 'vue-i18n';
import * as cmd from '../../api/commands';
import { readError } from '../../api/errors';
import { useTimeout } from '../../composables/useTimeout';
import { localIdOf, type RosterMember, type RunRow } from '../../lib/runModel';

// The member the user watches the fight as, when the roster knows their realm; else the first
// member with a realm (a report lists every player of the fight).
export function wclCharacter(
  roster: RosterMember[],
  povCharacter: string | null | undefined,
): { name: string; realm: string } | null {
  const withRealm = roster.filter((m) => m.name && m.realm);
  const m = withRealm.find((x) => povCharacter && x.name === povCharacter) ?? withRealm[0];
  return m ? { name: m.name, realm: m.realm! } : null;
}

// The catalogue key for a missing sign-in, else the error's own text.
export function wclFailure(e: unknown): { key: string } | { text: string } {
  const err = readError(e);
  return err.has('not_logged_in') ? { key: 'runDetail.wclNeedsLogin' } : { text: err.text };
}

export function useWclLink(run: () => RunRow, povCharacter: () => string | undefined, region: () => string) {
  const { t } = useI18n();
  const found = ref<string | null>(null);
  const searching = ref(false);
  const message = ref('');
  const hideMessage = useTimeout();
  // Answers that arrive after the run changed are dropped.
  let generation = 0;

  function showMessage(text: string) {
    message.value = text;
    if (text) hideMessage.start(() => (message.value = ''), 5000);
    else hideMessage.stop();
  }

  const shown = computed(() => {
    const d = run().detail;
    return (d.type === 'raid' && !!d.encounterId) || d.type === 'mplus';
  });
  const url = computed(() => run().detail.wclUrl || found.value);

  const open = (address: string) => cmd.openUrl({ url: address }).catch((e) => showMessage(readError(e).text));

  async function action() {
    if (url.value) return open(url.value);
    const r = run();
    const who = wclCharacter(r.detail.roster, povCharacter());
    if (!who) return showMessage(t('runDetail.wclNoRealm'));
    const mine = generation;
    searching.value = true;
    showMessage('');
    try {
      const address = await cmd.findWclLink({
        id: localIdOf(r),
        name: who.name,
        realm: who.realm,
        region: region(),
        encounterId: r.detail.type === 'mplus' ? 0 : (r.detail.encounterId ?? 0),
        startedAt: r.detail.startedAt,
      });
      if (mine !== generation) return;
      if (address) {
        found.value = address;
        await open(address);
      } else showMessage(t('runDetail.wclNoReport'));
    } catch (e) {
      if (mine !== generation) return;
      const f = wclFailure(e);
      showMessage('key' in f ? t(f.key) : f.text);
    } finally {
      if (mine === generation) searching.value = false;
    }
  }

  // Another run: its own address, no search under way, no message.
  function reset() {
    generation += 1;
    found.value = null;
    searching.value = false;
    showMessage('');
  }

  return { shown, url, searching, message, action, reset };
}
