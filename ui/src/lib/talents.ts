// The game's talent loadout string ("import string") of one roster member, built from the
// member's talent entries and the specialisation's talent tree. The string is a bit stream
// written least significant bit first and read six bits to a character.

export interface TalentEntry {
  entryId?: number;
  talentId?: number;
  maxRanks?: number;
}
export interface TalentNode {
  nodeId: number;
  nodeType?: string;
  granted?: boolean;
  heroTreeId?: number | null;
  entries?: TalentEntry[];
}
export interface TalentTree {
  nodes: TalentNode[];
  treeHash?: ArrayLike<number> | null;
}
// One talent of the member as the combat log gives it: node id, entry id, rank.
export type TalentTriple = readonly [number, number, number];

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const VERSION = 2;

class BitWriter {
  readonly bits: number[] = [];
  put(value: number, width: number) {
    for (let i = 0; i < width; i++) this.bits.push(Math.floor(value / 2 ** i) % 2);
  }
  text(): string {
    while (this.bits.length % 6) this.bits.push(0);
    let out = '';
    for (let i = 0; i < this.bits.length; i += 6) {
      let v = 0;
      for (let b = 0; b < 6; b++) v |= this.bits[i + b] << b;
      out += ALPHABET[v];
    }
    return out;
  }
}

const entryKey = (e: TalentEntry) => e.entryId ?? e.talentId;

export function encodeTalentString(
  specId: number,
  talents: readonly TalentTriple[],
  nodes: readonly TalentNode[],
  treeHash: ArrayLike<number> | null | undefined,
  heroTreeId: number | null | undefined,
): string {
  const w = new BitWriter();
  w.put(VERSION, 8);
  w.put(specId, 16);
  for (let i = 0; i < 16; i++) w.put(treeHash && i < treeHash.length ? treeHash[i] & 0xff : 0, 8);
  const byNode = new Map<number, TalentTriple>();
  for (const tr of talents) if (!byNode.has(tr[0])) byNode.set(tr[0], tr);
  const ordered = [...nodes].sort((a, b) => a.nodeId - b.nodeId);
  for (const node of ordered) {
    if (node.granted) {
      w.put(1, 1);
      w.put(0, 1);
      continue;
    }
    const otherHero =
      node.heroTreeId !== null &&
      node.heroTreeId !== undefined &&
      heroTreeId !== null &&
      heroTreeId !== undefined &&
      node.heroTreeId !== heroTreeId;
    const mine = byNode.get(node.nodeId);
    if (otherHero || !mine || mine[2] <= 0) {
      w.put(0, 1);
      continue;
    }
    const entries = node.entries ?? [];
    const idx = entries.findIndex((e) => entryKey(e) === mine[1]);
    const chosen = idx >= 0 ? entries[idx] : entries[0];
    const maxRanks = chosen?.maxRanks ?? 1;
    const rank = mine[2];
    w.put(1, 1);
    w.put(1, 1);
    const partial = maxRanks > 1 && rank < maxRanks;
    w.put(partial ? 1 : 0, 1);
    if (partial) w.put(rank, 6);
    const choice = node.nodeType === 'CHOICE';
    w.put(choice ? 1 : 0, 1);
    if (choice) w.put(Math.max(0, idx), 2);
  }
  return w.text();
}

// The hero tree a member chose: that of the node of their first talent with a rank whose node
// belongs to one.
export function heroTreeOf(talents: readonly TalentTriple[], nodes: readonly TalentNode[]): number | null {
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  for (const tr of talents) {
    if (tr[2] <= 0) continue;
    const h = byId.get(tr[0])?.heroTreeId;
    if (h !== null && h !== undefined) return h;
  }
  return null;
}

// The loadout string of a member, or null without a specialisation, talents or a tree with nodes.
export function memberTalentString(
  member: { spec_id?: number; talents?: readonly TalentTriple[] },
  tree: unknown,
): string | null {
  const t = tree as TalentTree | null;
  if (!member.spec_id || !member.talents?.length || !t || !Array.isArray(t.nodes) || !t.nodes.length) return null;
  return encodeTalentString(member.spec_id, member.talents, t.nodes, t.treeHash, heroTreeOf(member.talents, t.nodes));
}
