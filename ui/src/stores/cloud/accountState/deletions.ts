// Deleting cloud recordings: the list shows a deletion at once and takes back what the service
// did not delete; a record whose deletion failed is kept (`krv.pendingCloudDeletes`) and deleted
// again at the next sign-in check.
import * as cmd from '../../../api/commands';
import { readError } from '../../../api/errors';
import type { BulkDeleteResult, CloudRecordId } from '../../../api/generated/commands';
import { readStored, removeStored, writeStored } from '../../../lib/storageKeys';
import type { CloudRecordings } from './recordings';
import type { AccountState } from './state';

export function recordingDeletions(
  s: AccountState,
  recs: Pick<CloudRecordings, 'fetchRecordings' | 'dropDetails'>,
  refreshUser: () => Promise<void>,
) {
  const { recordings } = s;
  const { fetchRecordings, dropDetails } = recs;

  const pendingDeletes = () => readStored('pendingCloudDeletes');
  function storePendingDeletes(ids: CloudRecordId[]) {
    if (ids.length) writeStored('pendingCloudDeletes', ids);
    else removeStored('pendingCloudDeletes');
  }

  async function deleteCloudRecord(id: CloudRecordId) {
    try {
      await cmd.cloudDeleteRecording({ cloudId: id });
    } catch (e) {
      if (readError(e).has('not_found', '404')) return;
      console.warn('[cloud] record delete failed, queued for retry:', id, e);
      const list = pendingDeletes();
      if (!list.includes(id)) storePendingDeletes([...list, id]);
    }
  }

  async function workOffPendingDeletes() {
    const list = pendingDeletes();
    if (!list.length) return;
    const remaining: CloudRecordId[] = [];
    for (const id of list) {
      try {
        await cmd.cloudDeleteRecording({ cloudId: id });
      } catch (e) {
        if (!readError(e).has('not_found', '404')) remaining.push(id);
      }
    }
    storePendingDeletes(remaining);
    if (remaining.length < list.length) {
      void fetchRecordings();
      void refreshUser();
    }
  }

  async function deleteRecordings(ids: CloudRecordId[]): Promise<BulkDeleteResult> {
    const set = new Set(ids);
    const aside = recordings.value.filter((r) => set.has(r.id));
    recordings.value = recordings.value.filter((r) => !set.has(r.id));
    let result: BulkDeleteResult;
    try {
      result = await cmd.cloudBulkDeleteRecordings({ cloudIds: ids });
    } catch (e) {
      console.warn('[cloud] bulk delete request failed:', e);
      recordings.value = [...recordings.value, ...aside];
      throw e;
    }
    console.info('[cloud] bulk delete result:', JSON.stringify(result));
    if (result.failed.length) void fetchRecordings();
    dropDetails(result.deleted);
    if (result.deleted.length) {
      cmd
        .cloudClearStaleIds({ cloudIds: result.deleted })
        .catch((e) => console.warn('[cloud] clearing local links failed:', readError(e).text));
    }
    void refreshUser();
    return result;
  }

  async function deleteRecording(id: CloudRecordId) {
    const r = await deleteRecordings([id]);
    if (r.failed.length === 0 && r.deleted.includes(id)) return;
    throw new Error(r.failed.find((f) => f.id === id)?.reason ?? 'delete_failed');
  }

  return { deleteCloudRecord, workOffPendingDeletes, deleteRecordings, deleteRecording };
}
