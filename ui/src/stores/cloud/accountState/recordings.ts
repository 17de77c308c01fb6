// The user's cloud recordings: their listing, a processing status or a removal the service
// announced, a change of who sees one, the small cache of their details and the unseen count.
import * as cmd from '../../../api/commands';
import { readError } from '../../../api/errors';
import type { CloudRecordId, CloudRecording } from '../../../api/generated/commands';
import type { AccountState } from './state';

const DETAIL_CACHE_MAX = 50;

export function cloudRecordings(s: AccountState) {
  const { authState, recordings, listings, detailCache, unseenCount } = s;

  // Lists the user's recordings; false when signed out or the listing failed (the old list stays).
  async function fetchRecordings(): Promise<boolean> {
    if (authState.value !== 'ok') return false;
    try {
      recordings.value = await cmd.cloudListRecordings();
      listings.value += 1;
      return true;
    } catch (e) {
      console.warn('[cloud] listing failed, the old list stays:', readError(e).text);
      return false;
    }
  }

  // The listed recording with that id takes a new processing status; false when it is not listed.
  function setStatus(id: CloudRecordId, status: string): CloudRecording | null {
    const r = recordings.value.find((x) => x.id === id);
    if (r) r.status = status;
    return r ?? null;
  }

  function removeRecording(id: CloudRecordId) {
    recordings.value = recordings.value.filter((r) => r.id !== id);
    cmd
      .cloudClearStaleIds({ cloudIds: [id] })
      .catch((e) => console.warn('[cloud] clearing the local link failed:', id, readError(e).text));
  }

  // One request per recording at a time; a cached detail is asked for again only to refresh it.
  const detailRequests = new Map<CloudRecordId, Promise<void>>();
  function fetchDetail(id: CloudRecordId, options: { refresh?: boolean } = {}): Promise<void> {
    if ((detailCache.value.has(id) && !options.refresh) || authState.value !== 'ok') return Promise.resolve();
    const running = detailRequests.get(id);
    if (running) return running;
    const request = (async () => {
      try {
        const d = await cmd.cloudRecordingDetail({ recordingId: id });
        const next = new Map(detailCache.value);
        next.delete(id);
        next.set(id, d);
        while (next.size > DETAIL_CACHE_MAX) next.delete(next.keys().next().value as CloudRecordId);
        detailCache.value = next;
      } catch (e) {
        console.warn('[cloud] fetchDetail failed for', id, readError(e).text);
      } finally {
        detailRequests.delete(id);
      }
    })();
    detailRequests.set(id, request);
    return request;
  }

  function dropDetails(ids: CloudRecordId[]) {
    if (!ids.some((id) => detailCache.value.has(id))) return;
    const next = new Map(detailCache.value);
    for (const id of ids) next.delete(id);
    detailCache.value = next;
  }

  function clearUnseen() {
    unseenCount.value = 0;
  }

  async function updateRecording(id: CloudRecordId, isPublic: boolean, guildId: number | null) {
    const updated = await cmd.cloudUpdateRecording({ cloudId: id, isPublic, guildId });
    const i = recordings.value.findIndex((r) => r.id === id);
    if (i >= 0) recordings.value.splice(i, 1, updated);
    dropDetails([id]);
    return updated;
  }

  return { fetchRecordings, setStatus, removeRecording, fetchDetail, dropDetails, clearUnseen, updateRecording };
}
export type CloudRecordings = ReturnType<typeof cloudRecordings>;
