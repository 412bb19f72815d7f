// A deadline bounds a wait that has gone wrong; it is never the result of a test. A loaded machine
// is slow, not wrong: VVD_DEADLINE_SCALE stretches every deadline of the scripted viewer and the
// tests' harnesses alike (scripts/test sets it).
const SCALE = Number(process.env.VVD_DEADLINE_SCALE ?? 1) || 1;

export function deadline(ms) {
  return ms * SCALE;
}
