// Deleting recordings, from every place that offers it (the run detail, the run list's context
// menu and its ticked runs, the uploads page): the dialog that asks first, then the delete.
//
// The user's cloud copies go first: once a local row is gone, nothing would show its cloud
// copy's failure. A failed cloud delete is shown and the local delete still runs; the library is
// listed again after a delete that touched its rows, whatever part failed (files already gone
// must not stay listed, a link dropped for a copy that stays comes back). A cloud delete alone closes its dialog at once (the cloud list drops the rows before
// the service answers); one with local files shows the dialog busy until it is through.
import { ref } from 'vue';
import * as cmd from '../api/commands';
import { readError } from '../api/errors';
import type { CloudRecordId, RecordingId } from '../api/generated/commands';
import { useToasts } from '../composables/toasts';
import { useCloudStore } from '../stores/cloud/account';
import { useLibraryStore } from '../stores/library';

export type DeleteScope = 'all' | 'local' | 'cloud';

// How a delete asks: the choice between local files, cloud copies or both, with their counts
// (`sameRun`: one run's video here and its cloud copy), or a plain confirmation with its texts.
export type DeleteDialog =
  | { kind: 'choice'; foreign: number; sameRun: boolean }
  | { kind: 'confirm'; title: string; message: string; confirmLabel: string };

export interface DeleteRequest {
  local: RecordingId[];
  // Only cloud copies the user may delete.
  cloud: CloudRecordId[];
  dialog: DeleteDialog;
  // The toast for failed parts, from their number and the failure of the cloud request when it
  // failed as a whole; without it each failure shows its own text.
  failedText?: (n: number, requestError: unknown) => string;
  // When the delete starts (after the confirmation), and when it is through.
  onStart?: () => void;
  onDone?: () => void;
}

// The parts of a request a scope takes.
export function scopeParts(req: Pick<DeleteRequest, 'local' | 'cloud'>, scope: DeleteScope) {
  return { local: scope === 'cloud' ? [] : req.local, cloud: scope === 'local' ? [] : req.cloud };
}

export function useDeleteFlow() {
  const { push } = useToasts();
  const library = useLibraryStore();
  const cloud = useCloudStore();
  const pending = ref<DeleteRequest | null>(null);
  const loading = ref(false);

  // Asks for the request; one without anything to delete asks nothing.
  function ask(req: DeleteRequest) {
    if (req.local.length || req.cloud.length) pending.value = req;
  }
  function cancel() {
    if (!loading.value) pending.value = null;
  }
  function reset() {
    pending.value = null;
  }

  // Every failed part: the service's reason, or the failure of the whole request for each. The
  // local rows linked to the copies lose their link at once.
  async function deleteCloud(ids: CloudRecordId[]): Promise<{ failed: unknown[]; requestError: unknown }> {
    if (!ids.length) return { failed: [], requestError: null };
    for (const id of ids) library.clearCloudLink(id);
    try {
      const res = await cloud.deleteRecordings(ids);
      return { failed: res.failed.map((f) => new Error(f.reason)), requestError: null };
    } catch (e) {
      return { failed: ids.map(() => e), requestError: e };
    }
  }
  async function deleteLocal(ids: RecordingId[]): Promise<unknown[]> {
    const failed: unknown[] = [];
    for (const id of ids) {
      try {
        await cmd.deleteLocalRecording({ id });
      } catch (e) {
        console.warn('[delete] local delete failed:', id, e);
        failed.push(e);
      }
    }
    return failed;
  }

  async function confirm(scope: DeleteScope) {
    const req = pending.value;
    if (!req || loading.value) return;
    const parts = scopeParts(req, scope);
    if (parts.local.length) loading.value = true;
    else pending.value = null;
    req.onStart?.();
    const failed: unknown[] = [];
    let requestError: unknown = null;
    const linked = new Set(library.rows.map((r) => r.cloud_record_id));
    const relisted = parts.local.length > 0 || parts.cloud.some((id) => linked.has(id));
    try {
      const c = await deleteCloud(parts.cloud);
      failed.push(...c.failed);
      requestError = c.requestError;
      failed.push(...(await deleteLocal(parts.local)));
    } finally {
      if (relisted) await library.fetchRecordings();
      loading.value = false;
      if (pending.value === req) pending.value = null;
      req.onDone?.();
    }
    if (!failed.length) return;
    if (req.failedText) push(req.failedText(failed.length, requestError), 'error');
    else for (const e of failed) push(readError(e).text, 'error');
  }

  return { pending, loading, ask, confirm, cancel, reset };
}

export type DeleteFlow = ReturnType<typeof useDeleteFlow>;
