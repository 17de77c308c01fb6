// The Warcraft Logs search of a run: which character to search for and what a failure says.
import { errorText } from '../../api/ipc';
import type { RosterMember } from '../../lib/runModel';

// The member the user watches the fight as, when the roster knows their realm; else the first
// member with a realm (a report lists every player of the fight).
export function wclCharacter(roster: RosterMember[], povCharacter: string | null | undefined): { name: string; realm: string } | null {
  const withRealm = roster.filter((m) => m.name && m.realm);
  const m = withRealm.find((x) => povCharacter && x.name === povCharacter) ?? withRealm[0];
  return m ? { name: m.name, realm: m.realm! } : null;
}

// The catalogue key for a missing sign-in, else the error's own text.
export function wclFailure(e: unknown): { key: string } | { text: string } {
  const text = errorText(e);
  if (/not_logged_in/i.test(text)) return { key: 'runDetail.wclNeedsLogin' };
  return { text: text.replace(/^Error:\s*/, '') };
}
