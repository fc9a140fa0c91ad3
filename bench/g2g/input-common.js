// What both input drivers (input-driver.js for our viewer, input-driver-vnc.js for the reference)
// share; run.mjs evaluates it in the page first. window.__g2gMoves(run, moveTo) makes run.moves
// pointer moves at gaps of U(run.minGapMs, run.maxGapMs) to random pixels of a run.width ×
// run.height screen, each at least 4 pixels from the one before, from a generator seeded with
// run.seed (a run can be repeated). moveTo({ x, y }) sends one and says whether it went out.
// Returns how many did not.
window.__g2gMoves = async ({ moves, minGapMs, maxGapMs, width, height, seed }, moveTo) => {
  let s = seed >>> 0 || 1;
  const rand = () => {
    s ^= s << 13; s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5; s >>>= 0;
    return s / 4294967296;
  };
  let last = { x: -100, y: -100 };
  let unsent = 0;
  for (let i = 0; i < moves; i++) {
    await new Promise((r) => setTimeout(r, minGapMs + rand() * (maxGapMs - minGapMs)));
    let p;
    do {
      p = { x: Math.floor(rand() * width), y: Math.floor(rand() * height) };
    } while (Math.abs(p.x - last.x) < 4 && Math.abs(p.y - last.y) < 4);
    last = p;
    if (!moveTo(p)) unsent++;
  }
  return unsent;
};
