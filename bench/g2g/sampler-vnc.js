// Glass-to-glass sampler for the reference viewer (noVNC), evaluated in bench/g2g/vnc.html by
// run.mjs. noVNC decodes into a back buffer and copies it to the visible canvas (drawImage,
// putImageData, fillRect on the canvas's 2D context). Those calls are wrapped: right after each
// draw on the visible canvas the marker patch is read back, and the first draw of each new palette
// colour is stamped with performance.now(). The figure is "canvas drawn": the compositor shows the
// canvas with its next frame, so it is comparable to our presentationTime up to one frame.
// Shares sampler-common.js with sampler.js (arm, take, clockOffset); run.mjs reads firstFrame, offerAt.
(() => {
  const g = {
    events: [],
    palette: [],
    marker: null,
    lastColour: -1,
    firstFrame: null,
    offerAt: null,
    target: null,
    rfb: null,
    draws: 0,
    checkMs: 0, // time spent reading the patch back, to show the sampler's own cost
  };
  window.__g2g = g;
  window.__g2gShared(g);

  // Reads the inner half of the marker patch on the visible canvas (canvas pixels = screen pixels:
  // scaling is off) and records a new colour.
  function check(ctx) {
    const now = performance.now();
    g.draws++;
    if (g.firstFrame === null) g.firstFrame = { pres: now };
    if (!g.marker || !g.palette.length) return;
    const s = g.marker.size;
    const px = ctx.getImageData(Math.floor(s / 4), Math.floor(s / 4), Math.max(1, Math.floor(s / 2)), Math.max(1, Math.floor(s / 2))).data;
    g.patch(px, { pres: now, exp: null, recv: null });
    g.checkMs += performance.now() - now;
  }

  const proto = CanvasRenderingContext2D.prototype;
  for (const name of ['drawImage', 'putImageData', 'fillRect']) {
    const orig = proto[name];
    proto[name] = function wrapped(...args) {
      const r = orig.apply(this, args);
      if (g.target !== null && this.canvas === g.target) check(this);
      return r;
    };
  }

  g.connect = ({ url, quality, compression }) => {
    g.offerAt = performance.now();
    const rfb = new window.RFB(document.getElementById('screen'), url, { shared: true });
    rfb.scaleViewport = false;
    rfb.clipViewport = false;
    rfb.resizeSession = false;
    rfb.qualityLevel = quality;
    rfb.compressionLevel = compression;
    rfb.viewOnly = true;
    g.rfb = rfb;
    g.state = 'connecting';
    rfb.addEventListener('connect', () => { g.state = 'connected'; });
    rfb.addEventListener('disconnect', (e) => { g.state = `disconnected${e.detail.clean ? '' : ' (unclean)'}`; });
    g.target = document.querySelector('#screen canvas');
    return { canvas: g.target !== null };
  };

  g.disconnect = () => { g.rfb?.disconnect(); };
})();
