import { beforeEach, describe, expect, it } from 'vitest';
import type { RecordingRow } from '../src/api/generated/commands';
import { setLocale } from '../src/i18n';
import { buildLocalRun, resultBadge } from '../src/lib/runModel';
import { pvpInfo, rosterMember, row, type Plain } from './helpers';

beforeEach(() => setLocale('en'));

// A 3v3 arena as the library lists it: the recording player (by GUID) on team 1, the other team 0.
const roster = [
  rosterMember({ name: 'Jaina', guid: 'Player-1', faction: 1 }),
  rosterMember({ name: 'Thrall', guid: 'Player-2', faction: 0 }),
];
const arena = (over: Plain<RecordingRow>) =>
  buildLocalRun(
    row({
      content_type: 'arena',
      title: 'Nagrand Arena',
      success: null,
      roster,
      recorder: 'Jaina',
      recorder_guid: 'Player-1',
      pvp: pvpInfo({ match_type: 'Rated Arena 3v3', bracket: '3v3', rating: 2100, duration_secs: 190 }),
      ...over,
    }) as unknown as RecordingRow,
    null,
  );

describe('the outcome of a local PvP match', () => {
  // The row never carries a result of its own: the stored winner against the player's team
  // decides, else the native verdict in `success`, else it is unknown.
  it.each([
    [
      'the winning team is the player’s',
      { pvp: pvpInfo({ bracket: '3v3', winner: 1 }) },
      'win',
      'Win',
      'killc',
      'mint',
    ],
    ['the other team won', { pvp: pvpInfo({ bracket: '3v3', winner: 0 }) }, 'loss', 'Loss', 'wipec', 'rose'],
    [
      'the stored winner outweighs a verdict that disagrees',
      { pvp: pvpInfo({ bracket: '3v3', winner: 0 }), success: true },
      'loss',
      'Loss',
      'wipec',
      'rose',
    ],
    [
      'the player found by name without a GUID',
      { recorder_guid: null, pvp: pvpInfo({ bracket: '2v2', winner: 1 }) },
      'win',
      'Win',
      'killc',
      'mint',
    ],
    [
      'no winner stored, the native verdict won',
      { pvp: pvpInfo({ bracket: '3v3' }), success: true },
      'win',
      'Win',
      'killc',
      'mint',
    ],
    [
      'no winner stored, the native verdict lost',
      { pvp: pvpInfo({ bracket: '3v3' }), success: false },
      'loss',
      'Loss',
      'wipec',
      'rose',
    ],
    [
      'the player is not in the roster and nothing else is known',
      { recorder_guid: 'Player-9', pvp: pvpInfo({ bracket: '3v3', winner: 1 }) },
      'unknown',
      '—',
      '',
      'faint',
    ],
    [
      'a Solo Shuffle has no fixed teams',
      { pvp: pvpInfo({ match_type: 'Rated Solo Shuffle', bracket: 'Solo Shuffle', winner: 1 }) },
      'unknown',
      '—',
      '',
      'faint',
    ],
    [
      'a battleground without a verdict',
      { content_type: 'battleground', pvp: pvpInfo({ match_type: 'Battleground', bracket: 'Battleground' }) },
      'unknown',
      '—',
      '',
      'faint',
    ],
  ] as const)('%s', (_n, over, outcome, text, cls, badge) => {
    const run = arena(over as Plain<RecordingRow>);
    expect(run.detail.pvpResult).toBe(outcome);
    expect([run.result, run.resultClass]).toEqual([text, cls]);
    expect(resultBadge(run).cls).toBe(badge);
  });

  it('the teams of the side panel: the player’s team, the stored winner, split only for arenas with fixed teams', () => {
    const split = arena({ pvp: pvpInfo({ bracket: '3v3', winner: 0 }) }).detail;
    expect([split.pvpTeamSplit, split.pvpMyTeam, split.pvpWinnerTeam]).toEqual([true, 1, 0]);
    const shuffle = arena({ pvp: pvpInfo({ bracket: 'Solo Shuffle', winner: 0 }) }).detail;
    expect([shuffle.pvpTeamSplit, shuffle.pvpMyTeam]).toEqual([false, null]);
  });
});
