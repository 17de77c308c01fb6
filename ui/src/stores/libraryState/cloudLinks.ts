// The rows' links to their cloud copies, kept true to the cloud's list: after every listing of
// the cloud, links to records it no longer has go and the user's own uploads whose row lost its
// link get it back; a link the upload queue changed lists the rows again.
import { watch, type Ref } from 'vue';
import * as cmd from '../../api/commands';
import type { CloudRecordId, CloudRecording, RecordingRow } from '../../api/generated/commands';
import type { useCloudStore } from '../cloud/account';
import type { useUploadsStore } from '../cloud/uploads';

export function cloudLinks(
  rows: Ref<RecordingRow[]>,
  fetchRecordings: () => Promise<void>,
  cloud: ReturnType<typeof useCloudStore>,
  uploads: ReturnType<typeof useUploadsStore>,
) {
  // A copy deleted from the page: its row shows no link until the next listing.
  function clearCloudLink(cloudId: CloudRecordId) {
    rows.value = rows.value.map((r) => (r.cloud_record_id === cloudId ? { ...r, cloud_record_id: null } : r));
  }

  // After every listing of the cloud: links to records the cloud no longer has go, and the
  // user's own uploads whose local row lost its link get it back.
  watch(
    () => cloud.listings,
    () => {
      const list = cloud.recordings;
      void clearStaleLinks(list);
      void restoreLinks(list);
    },
  );
  // The upload queue changed a link (a cancelled upload's).
  watch(
    () => uploads.linkChanges,
    () => void fetchRecordings(),
  );

  async function clearStaleLinks(list: CloudRecording[]) {
    try {
      // The rows first: an upload that starts while this runs has its link in them only if it
      // also has its resumable record and queue entry by the time those are read below.
      const rows = await cmd.listRecordings();
      const known = new Set(list.map((r) => r.id));
      // An interrupted upload's record is not listed until it completes, and the local link is
      // what resumes it: those links are never stale.
      for (const u of await cmd.cloudResumableUploads()) known.add(u.record_id);
      for (const q of uploads.queue) if (q.cloudId && q.status !== 'done') known.add(q.cloudId);
      const stale = [
        ...new Set(rows.map((r) => r.cloud_record_id).filter((id): id is CloudRecordId => !!id && !known.has(id))),
      ];
      if (stale.length) await cmd.cloudClearStaleIds({ cloudIds: stale });
    } catch (e) {
      console.warn('[library] clearing stale cloud links failed:', e);
    }
  }

  async function restoreLinks(list: CloudRecording[]) {
    const u = cloud.user;
    if (!u) return;
    try {
      const mine = list.filter((r) => r.user_id === u.id && r.client_recording_id && r.content_type !== 'clip');
      const rows = await cmd.listRecordings();
      const unlinked = new Set(rows.filter((r) => !r.cloud_record_id).map((r) => r.id));
      const pairs = mine
        .filter((r) => unlinked.has(r.client_recording_id!))
        .map((r) => ({ local_id: r.client_recording_id!, cloud_id: r.id }));
      if (!pairs.length) return;
      const n = await cmd.cloudRelinkRecordings({ pairs });
      if (n > 0) {
        console.info('[library] restored ' + n + ' local→cloud link(s)');
        void fetchRecordings();
      }
    } catch (e) {
      console.warn('[library] restoring cloud links failed:', e);
    }
  }

  return { clearCloudLink };
}
