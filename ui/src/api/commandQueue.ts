// Start and stop commands of one native service go out one after another: each is sent once
// the one before it has answered or failed. The program runs commands on several threads, so a
// stop sent just before a start (a restart, or leaving a section and coming back) could
// otherwise arrive after it and end the run that was just started.
export type CommandQueue = <T>(send: () => Promise<T>) => Promise<T>;

export function commandQueue(): CommandQueue {
  let tail: Promise<unknown> = Promise.resolve();
  return <T>(send: () => Promise<T>) => {
    const next = tail.then(send, send);
    tail = next.catch(() => {
      // The caller gets the failure through `next`; the lane only keeps the order.
    });
    return next;
  };
}
