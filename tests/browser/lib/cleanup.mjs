// Cleanups in reverse order of setup (node's t.after runs hooks in the order they were added, which
// would take the lab down under a browser that still runs in it).
export function cleanup(t) {
  const stack = [];
  t.after(async () => {
    let first;
    while (stack.length) {
      try { await stack.pop()(); } catch (err) { first ??= err; }
    }
    if (first) throw first;
  });
  return (fn) => { stack.push(fn); };
}
