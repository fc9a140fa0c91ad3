// Input figure driver for the reference viewer, evaluated in bench/g2g/vnc.html after
// sampler-vnc.js by run.mjs: the moves of input-common.js, through noVNC's own pointer path
// (RFB._sendMouse: a PointerEvent message, flushed to the WebSocket at once). The hand-over is
// stamped by replacing send on that one WebSocket object for the length of the run. The viewer is
// view-only except during the run.
(() => {
  const g = window.__g2g;

  g.inputRun = async (run) => {
    const rfb = g.rfb;
    const ws = rfb?._sock?._websocket;
    if (!ws || ws.readyState !== WebSocket.OPEN) return { error: 'the VNC connection is not open' };
    const sends = [];
    let pending = null; // the position of the PointerEvent being flushed
    const handOver = ws.send;
    ws.send = function stamped(data) {
      if (pending) sends.push({ t: performance.now(), seq: sends.length + 1, ...pending });
      pending = null;
      return handOver.call(this, data);
    };
    let unsent = 0;
    rfb.viewOnly = false;
    try {
      unsent = await window.__g2gMoves(run, (p) => {
        const before = sends.length;
        pending = p;
        rfb._sendMouse(p.x, p.y, 0);
        pending = null;
        return sends.length > before;
      });
    } finally {
      rfb.viewOnly = true;
      ws.send = handOver;
    }
    return { unsent, sends };
  };
})();
