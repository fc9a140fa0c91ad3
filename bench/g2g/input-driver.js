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

  // The page's input code on the sampler's channels, with every hand-over to the pointer channel
  // stamped (page clock ms, the pixel the message names).
  async function begin(width, height) {
    const { makeInput } = await import('/input.js');
    const { send } = await import('/session.js');
    const pointer = g.pointer;
    if (!pointer || pointer.readyState !== 'open') return null;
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
    return {
      input,
      sends,
      // Restores the channel; the stamped sends with the pixel each names.
      finish() {
        pointer.send = handOver;
        return sends.map(({ t, data }) => {
          const m = JSON.parse(data);
          return { t, seq: m.seq, x: Math.round(m.x * width), y: Math.round(m.y * height) };
        });
      },
    };
  }

  // The moves of input-common.js through the page's queueMove. Returns the stamped sends and how
  // many moves the page did not send.
  g.inputRun = async (run) => {
    const { width, height } = run;
    const b = await begin(width, height);
    if (!b) return { error: 'the pointer channel is not open' };
    let unsent = 0;
    let sends = [];
    try {
      unsent = await window.__g2gMoves(run, (p) => {
        const before = b.sends.length;
        b.input.queueMove({ x: p.x / width, y: p.y / height });
        return b.sends.length > before;
      });
      // A queued move (none is expected at these gaps) goes out before the run ends.
      b.input.flushMove();
    } finally {
      sends = b.finish();
    }
    return { unsent, sends };
  };

  // With --input-events the runner moves the mouse (CDP) and the browser's own pointermove events
  // feed queueMove, as the viewer's wiring does: position over the viewport. The time from the
  // event's timeStamp to its handler is kept too (the browser's input queue, which aligns
  // pointermove to its frames). raw: pointerrawupdate instead, which the browser sends at once and
  // which the viewer's wiring listens to wherever the browser has it.
  let listening = null;
  g.inputListen = async ({ width, height, raw }) => {
    const type = raw ? 'pointerrawupdate' : 'pointermove';
    if (raw && !('onpointerrawupdate' in window)) return { error: 'this browser has no pointerrawupdate' };
    const b = await begin(width, height);
    if (!b) return { error: 'the pointer channel is not open' };
    const delays = [];
    let unsent = 0;
    const onMove = (e) => {
      delays.push(performance.now() - e.timeStamp);
      const before = b.sends.length;
      b.input.queueMove({ x: e.clientX / window.innerWidth, y: e.clientY / window.innerHeight });
      if (b.sends.length === before) unsent++;
    };
    window.addEventListener(type, onMove);
    listening = { b, delays, onMove, type, unsent: () => unsent };
    return { viewport: { width: window.innerWidth, height: window.innerHeight } };
  };
  g.inputStop = () => {
    const l = listening;
    listening = null;
    window.removeEventListener(l.type, l.onMove);
    l.b.input.flushMove();
    return { unsent: l.unsent(), sends: l.b.finish(), delays: l.delays };
  };
})();
