// What the channel handlers share: the account and the queue whose actions they call, the page's
// toasts, other members' uploads and the connection's own steps (leaving a removed recording's
// progress behind, joining and leaving a guild's channel); and how a server event is bound.
import type { CloudRecordId } from '../../../api/generated/commands';
import type { useToasts } from '../../../composables/toasts';
import { serverEvent, type RealtimeChannel } from '../../../lib/realtime';
import type { useCloudStore } from '../account';
import type { useUploadsStore } from '../uploads';
import type { LiveUploads } from './liveUploads';

export interface ChannelHandlers {
  account: ReturnType<typeof useCloudStore>;
  uploads: ReturnType<typeof useUploadsStore>;
  push: ReturnType<typeof useToasts>['push'];
  live: LiveUploads;
  removeRecording: (id: CloudRecordId) => void;
  joinGuild: (id: number) => void;
  leaveGuild: (id: number, name: string, kicked: boolean, deleted?: boolean) => void;
}

export const str = (v: unknown): string => (v === null || v === undefined ? '' : String(v));

// Binds a server event of the channel; every one is logged under `kind` with what it carried.
export function binder(ch: RealtimeChannel, kind: string) {
  return (name: string, fn: (d: Record<string, unknown>) => void) =>
    ch.bind(serverEvent(name), (d: unknown) => {
      console.info(`[realtime] ${kind} ` + name, d);
      fn((d ?? {}) as Record<string, unknown>);
    });
}

export function copyPlan(target: { plan: unknown } | null | undefined, plan: unknown) {
  if (target && target.plan && plan && typeof plan === 'object') Object.assign(target.plan as object, plan);
}
