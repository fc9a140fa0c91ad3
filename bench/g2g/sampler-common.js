// What both glass-to-glass samplers (sampler.js for our viewer, sampler-vnc.js for the reference)
// share; run.mjs evaluates it in the page first. window.__g2gShared(g) gives g the palette
// matching of the marker patch, the clock offset and the run bookkeeping.
window.__g2gShared = (g) => {
  // Nearest palette entry of a mean patch colour, or -1 when nothing is close (black before the
  // first change, a frame still blurred by the encoder).
  g.classify = (r, gr, b) => {
    let best = -1;
    let bestD = 80 * 80;
    g.palette.forEach(([pr, pg, pb], i) => {
      const d = (r - pr) ** 2 + (gr - pg) ** 2 + (b - pb) ** 2;
      if (d < bestD) { bestD = d; best = i; }
    });
    return best;
  };

  // The marker patch's pixels (RGBA) as drawn: the first time it shows a new palette colour, the
  // event (its times in `fields`) is recorded.
  g.patch = (px, fields) => {
    let r = 0; let gr = 0; let b = 0;
    for (let i = 0; i < px.length; i += 4) { r += px[i]; gr += px[i + 1]; b += px[i + 2]; }
    const n = px.length / 4;
    const c = g.classify(r / n, gr / n, b / n);
    if (c >= 0 && c !== g.lastColour) {
      g.lastColour = c;
      g.events.push({ c, ...fields });
    }
  };

  // Offset of the page clock (timeOrigin + performance.now()) from Date.now(), in ms. Date.now()
  // has whole-millisecond steps, so the page clock is read right after a step; the median of a few
  // readings is good to a fraction of a millisecond.
  g.clockOffset = () => {
    const samples = [];
    for (let i = 0; i < 15; i++) {
      const d0 = Date.now();
      let d = d0;
      while (d === d0) d = Date.now();
      samples.push(performance.timeOrigin + performance.now() - d);
    }
    samples.sort((a, b) => a - b);
    return samples[Math.floor(samples.length / 2)];
  };

  // A new run of changes: the screen is black again and colours start from the first entry.
  g.arm = ({ palette, marker }) => {
    g.palette = palette;
    g.marker = marker;
    g.lastColour = -1;
    g.events = [];
  };

  g.take = () => { const e = g.events; g.events = []; return e; };
};
