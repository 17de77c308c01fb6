// Geometry of the keystone card's par track: how far the bar is filled and where the par line
// stands, both in percent of the track.
export function parTrack(dur: number, par: number): { fill: number; parLine: number } {
  if (par <= 0) return { fill: 0, parLine: 100 };
  const d = Math.max(0, dur);
  if (d > par) return { fill: 100, parLine: (par / d) * 100 };
  return { fill: (d / par) * 100, parLine: 100 };
}
