// What the run list's context menu offers for one run, and where it stands on screen.
import type { CloudRecordId, CloudRecording, CloudUser } from '../api/generated/commands';
import { cloudIdOf, localIdOf, uploadBlock, type RecordingId, type RunRow } from '../lib/runModel';

export type RunMenuItem = 'upload' | 'share' | 'lock' | 'export' | 'reveal' | 'delete';

// The menu is laid out as a box of this size, so it never reaches past the window's edge.
export const MENU_WIDTH = 190;
export const MENU_HEIGHT = 270;
const MARGIN = 8;

export function placeMenu(x: number, y: number, windowWidth: number, windowHeight: number): { x: number; y: number } {
  const clamp = (v: number, max: number) => Math.max(MARGIN, Math.min(v, max));
  return { x: clamp(x, windowWidth - MENU_WIDTH - MARGIN), y: clamp(y, windowHeight - MENU_HEIGHT - MARGIN) };
}

export interface CloudView {
  signedIn: boolean;
  user: CloudUser | null;
  recordings: CloudRecording[];
}

export const hasLocalVideo = (run: RunRow) => run.source === 'local' && !!run.detail.filePath;

// The run's cloud recording when the cloud store lists it and it is the signed-in user's own.
export function ownCloudRecording(run: RunRow, cloud: CloudView): CloudRecording | null {
  const id = cloudIdOf(run);
  if (!id || !cloud.signedIn || !cloud.user) return null;
  const rec = cloud.recordings.find((c) => c.id === id);
  return rec && rec.user_id === cloud.user.id ? rec : null;
}

export function menuItems(run: RunRow, cloud: CloudView): RunMenuItem[] {
  const local = hasLocalVideo(run);
  const own = ownCloudRecording(run, cloud) !== null;
  const items: RunMenuItem[] = [];
  if (uploadBlock(run) === null) items.push('upload');
  if (own) items.push('share');
  if (local) items.push('lock', 'export', 'reveal');
  if (local || own) items.push('delete');
  return items;
}

// What a delete of the given scope removes: the local files, the cloud copy (only one the user
// may delete), or both.
export function deleteParts(
  run: RunRow,
  scope: 'all' | 'local' | 'cloud',
  deletable: Set<CloudRecordId>,
): { local: RecordingId | null; cloudId: CloudRecordId | null } {
  const id = cloudIdOf(run);
  return {
    local: scope !== 'cloud' && hasLocalVideo(run) ? localIdOf(run) : null,
    cloudId: scope !== 'local' && id && deletable.has(id) ? id : null,
  };
}
