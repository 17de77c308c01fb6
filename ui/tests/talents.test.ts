import { describe, expect, it } from 'vitest';
import { encodeTalentString, heroTreeOf, memberTalentString, type TalentNode } from '../src/lib/talents';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
// The bit stream of a loadout string, each character's six bits least significant first.
const bits = (s: string) =>
  [...s].flatMap((c) => {
    const v = ALPHABET.indexOf(c);
    return [0, 1, 2, 3, 4, 5].map((b) => (v >> b) & 1);
  });
const field = (value: number, width: number) => Array.from({ length: width }, (_, i) => (value >> i) & 1);
const HEADER = 8 + 16 + 128;

describe('talent loadout string', () => {
  it('a tree with no node taken: version, spec id and hash (152 bits), one 0 bit per node, padded to whole characters', () => {
    const nodes: TalentNode[] = [{ nodeId: 3 }, { nodeId: 1 }, { nodeId: 2 }];
    const s = encodeTalentString(62, [], nodes, [], null);
    // Version 2 → 0,1,0,0,0,0 = "C"; then 0,0 and spec 62 (0111110…) → "4", "D", "A"; all zero after.
    expect(s).toBe('C4DA' + 'A'.repeat(22));
    expect(bits(s).length).toBe(156);
    // The hash's bytes, least significant bit first, missing bytes 0.
    const hashed = bits(encodeTalentString(62, [], [], [0x01, 0x80], null));
    expect(hashed.slice(24, 40)).toEqual([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]);
    expect(hashed.slice(40, HEADER).every((b) => b === 0)).toBe(true);
  });

  it('nodes in id order: granted, other hero tree, untaken, full rank, partial rank, choice by entry id and unknown entry', () => {
    const nodes: TalentNode[] = [
      { nodeId: 70, nodeType: 'CHOICE', entries: [{ entryId: 700 }, { entryId: 701 }] }, // unknown entry 799: index 0
      { nodeId: 10, granted: true },
      { nodeId: 60, nodeType: 'CHOICE', entries: [{ entryId: 600 }, { talentId: 601 }, { entryId: 602 }] },
      { nodeId: 20, heroTreeId: 5, entries: [{ entryId: 200 }] },
      { nodeId: 30, entries: [{ entryId: 300 }] },
      { nodeId: 40, entries: [{ entryId: 400, maxRanks: 2 }] },
      { nodeId: 50, entries: [{ entryId: 500, maxRanks: 3 }] },
      { nodeId: 80, heroTreeId: 9, entries: [{ entryId: 800 }] },
    ];
    const talents = [
      [80, 800, 1],
      [20, 200, 1],
      [40, 400, 2],
      [50, 500, 2],
      [60, 601, 1],
      [70, 799, 1],
      [30, 300, 0],
    ] as const;
    const s = encodeTalentString(577, talents, nodes, [0xab], 9);
    const b = bits(s);
    expect(b.slice(0, 8)).toEqual(field(2, 8));
    expect(b.slice(8, 24)).toEqual(field(577, 16));
    expect(b.slice(24, 32)).toEqual(field(0xab, 8));
    const body = [
      1,
      0, //                      10: granted
      0, //                         20: hero tree 5, the member's is 9
      0, //                         30: rank 0
      1,
      1,
      0,
      0, //                40: 2 of 2 ranks: not partial, no choice
      1,
      1,
      1,
      ...field(2, 6),
      0, // 50: 2 of 3 ranks
      1,
      1,
      0,
      1,
      1,
      0, //          60: choice, entry 601 (a talentId) at index 1
      1,
      1,
      0,
      1,
      0,
      0, //          70: choice, unknown entry → index 0
      1,
      1,
      0,
      0, //                80: the member's hero tree
    ];
    expect(b.slice(HEADER, HEADER + body.length)).toEqual(body);
    expect(b.length).toBe(Math.ceil((HEADER + body.length) / 6) * 6);
    expect(b.slice(HEADER + body.length).every((x) => x === 0)).toBe(true);
  });

  it('the hero tree is that of the first talent with a rank on a hero node; copying needs spec, talents and nodes', () => {
    const nodes: TalentNode[] = [{ nodeId: 1 }, { nodeId: 2, heroTreeId: 4 }, { nodeId: 3, heroTreeId: 7 }];
    expect(
      heroTreeOf(
        [
          [1, 1, 1],
          [3, 3, 0],
          [2, 2, 1],
          [3, 3, 1],
        ],
        nodes,
      ),
    ).toBe(4);
    expect(heroTreeOf([[1, 1, 1]], nodes)).toBeNull();
    const tree = { nodes, treeHash: [] };
    expect(memberTalentString({ spec_id: 62, talents: [[1, 1, 1]] }, tree)).toMatch(/^C4DA/);
    expect(memberTalentString({ talents: [[1, 1, 1]] }, tree)).toBeNull();
    expect(memberTalentString({ spec_id: 62, talents: [] }, tree)).toBeNull();
    expect(memberTalentString({ spec_id: 62, talents: [[1, 1, 1]] }, { nodes: [] })).toBeNull();
    expect(memberTalentString({ spec_id: 62, talents: [[1, 1, 1]] }, null)).toBeNull();
  });
});
