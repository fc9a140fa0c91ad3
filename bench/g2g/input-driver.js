// Input figure driver, evaluated in our viewer page after sampler.js by bench/g2g/run.mjs.
//
// Pointer moves go through the page's own input path: input.js's makeInput (queueMove, the channel
// choice, sequence numbers, afterControl) and session.js's send, on the sampler's control and
// pointer channels. The page's modules are already loaded, so importing them again costs nothing
// and gives the very functions the viewer uses. The moment each move is handed to the data channel
// is stamped by wrapping the pointer channel's send on this one channel object: the page's code
// is not changed, and nothing of this exists outside the benchmark.
(() => {
  const g = window.__g2g;

  // The moves of input-common.js through the page's queueMove. Returns every hand-over to the
  // pointer channel (page clock ms, the pixel the message names) and how many moves the page did
  // not send.
  g.inputRun = async (run) => {
    const { width, height } = run;
    const { makeInput } = await import('/input.js');
    const { send } = await import('/session.js');
    const pointer = g.pointer;
    if (!pointer || pointer.readyState !== 'open') return { error: 'the pointer channel is not open' };
    const sends = [];
    const handOver = pointer.send;
    pointer.send = function stamped(data) {
      sends.push({ t: performance.now(), data });
      return handOver.call(this, data);
    };
    // One session record for the connection: the host drops a move whose sequence number is not
    // above the last one it applied, so numbers go on from run to run.
    g.inputSession ??= { control: g.control, pointer, sequence: 0, lastControlSequence: 0, positionedWheel: true };
    const session = g.inputSession;
    const input = makeInput({
      session: () => session,
      send,
      now: () => performance.now(),
      setTimer: (fn, ms) => setTimeout(fn, ms),
      clearTimer: (id) => clearTimeout(id),
      releaseInput: () => {},
    });
    input.capture();
    let unsent = 0;
    try {
      unsent = await window.__g2gMoves(run, (p) => {
        const before = sends.length;
        input.queueMove({ x: p.x / width, y: p.y / height });
        return sends.length > before;
      });
      // A queued move (none is expected at these gaps) goes out before the run ends.
      input.flushMove();
    } finally {
      pointer.send = handOver;
    }
    return {
      unsent,
      sends: sends.map(({ t, data }) => {
        const m = JSON.parse(data);
        return { t, seq: m.seq, x: Math.round(m.x * width), y: Math.round(m.y * height) };
      }),
    };
  };
})();
