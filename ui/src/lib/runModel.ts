// The run model of the library, one import for the views: the records runs are made of
// (generated from the native declarations), the views of a run, the building and merging of
// runs, and the run list's filters. Each part lives in lib/run/.
export * from './run/records';
export * from './run/views';
export * from './run/filters';
export { buildCloudRun, buildLocalRun, mergeRuns, type MergeInput } from './run/build';
