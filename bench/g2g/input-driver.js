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

  // A small seeded generator, so a run's positions and gaps can be repeated.
  function rng(seed) {
    let s = seed >>> 0 || 1;
    return () => {
      s ^= s << 13; s >>>= 0;
      s ^= s >>> 17;
      s ^= s << 5; s >>>= 0;
      return s / 4294967296;
    };
  }

  // moves pointer moves at gaps of U(minGapMs, maxGapMs) to random pixels of a width × height
  // screen, each at least 4 pixels from the one before. Returns every hand-over to the pointer
  // channel (page clock ms, the pixel the message names) and what the page could not send.
  g.inputRun = async ({ moves, minGapMs, maxGapMs, width, height, seed }) => {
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
    const rand = rng(seed);
    let last = { x: -100, y: -100 };
    let unsent = 0;
    try {
      for (let i = 0; i < moves; i++) {
        await new Promise((r) => setTimeout(r, minGapMs + rand() * (maxGapMs - minGapMs)));
        let p;
        do {
          p = { x: Math.floor(rand() * width), y: Math.floor(rand() * height) };
        } while (Math.abs(p.x - last.x) < 4 && Math.abs(p.y - last.y) < 4);
        last = p;
        const before = sends.length;
        input.queueMove({ x: p.x / width, y: p.y / height });
        if (sends.length === before) unsent++;
      }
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
