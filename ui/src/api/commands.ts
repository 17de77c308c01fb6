// The page's commands: the wrappers generated from the native declarations (one per command,
// named in lower camel case, its arguments as one object named by their keys; see
// generated/commands.ts), and, in their place, the few where the page adds meaning.
import { commandQueue } from './commandQueue';
import * as generated from './generated/commands';

export * from './generated/commands';

// Start and stop of one native tool (microphone preview, microphone monitor, live preview) go
// out one after another, each once the previous one answered (see commandQueue).
const micPreviewLane = commandQueue();
const micMonitorLane = commandQueue();
const previewLane = commandQueue();

type Args<F extends (...a: never[]) => unknown> = Parameters<F>;

export const startMicPreview = (...a: Args<typeof generated.startMicPreview>) =>
  micPreviewLane(() => generated.startMicPreview(...a));
export const stopMicPreview = () => micPreviewLane(() => generated.stopMicPreview());
export const startMicMonitor = (...a: Args<typeof generated.startMicMonitor>) =>
  micMonitorLane(() => generated.startMicMonitor(...a));
export const stopMicMonitor = () => micMonitorLane(() => generated.stopMicMonitor());
export const startPreview = () => previewLane(() => generated.startPreview());
export const stopPreview = () => previewLane(() => generated.stopPreview());
