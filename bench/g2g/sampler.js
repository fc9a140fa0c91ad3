// Glass-to-glass sampler, evaluated in the viewer page (B's own page) by bench/g2g/run.mjs.
//
// It connects to the host the way the page does (offer through B's /api/connect, with the preset
// in the request), shows the remote video, and on every presented frame (requestVideoFrameCallback)
// reads the colour of the marker patch in the frame's top-left corner. Each time the patch turns
// into another palette colour it records the frame's times:
//   pres  metadata.presentationTime: when the frame was handed to the compositor. This is the
//         figure reported. It is an observed event, after decoding; real glass follows within one
//         refresh of a display. Headless Chromium has no display to predict.
//   exp   metadata.expectedDisplayTime: the compositor's estimate of when the frame is visible.
//         Headless, it comes from a virtual frame clock and was seen up to a few ms *before* pres,
//         so it is kept for comparison only.
//   recv  metadata.receiveTime: when the frame's last packet arrived (network side of the path).
//   rtp   metadata.rtpTimestamp, which names the frame in the host's frame trace; proc
//         metadata.processingDuration (s), from the frame's arrival to its decoded picture.
// All three are DOMHighResTimeStamps on the page's clock; run.mjs turns them into wall-clock time
// with performance.timeOrigin and the measured offset to Date.now() (see clockOffset).
(() => {
  const g = {
    events: [],
    notices: [],
    palette: [],
    marker: null, // { size, width, height } of the host's screen, in screen pixels
    lastColour: -1,
    frames: 0,
    skipped: 0, // frames the compositor presented without a callback (presentedFrames gaps)
    lastPresented: null,
    firstFrame: null,
    offerAt: null,
    answeredAt: null,
    timeOrigin: performance.timeOrigin,
    pc: null,
    video: null,
  };
  window.__g2g = g;
  window.__g2gShared(g);

  const canvas = document.createElement('canvas');
  canvas.width = 4;
  canvas.height = 4;
  const ctx2d = canvas.getContext('2d', { willReadFrequently: true });

  function onFrame(now, md) {
    g.frames++;
    if (g.firstFrame === null) g.firstFrame = { pres: md.presentationTime, exp: md.expectedDisplayTime, now };
    if (g.lastPresented !== null && md.presentedFrames > g.lastPresented + 1) {
      g.skipped += md.presentedFrames - g.lastPresented - 1;
    }
    g.lastPresented = md.presentedFrames;
    if (g.marker && g.palette.length) {
      // The inner half of the patch, scaled from screen to frame pixels.
      const fx = md.width / g.marker.width;
      const fy = md.height / g.marker.height;
      const s = g.marker.size;
      ctx2d.drawImage(g.video, (s / 4) * fx, (s / 4) * fy, (s / 2) * fx, (s / 2) * fy, 0, 0, 4, 4);
      g.patch(ctx2d.getImageData(0, 0, 4, 4).data,
        {
          exp: md.expectedDisplayTime, pres: md.presentationTime, recv: md.receiveTime ?? null, cb: now,
          rtp: md.rtpTimestamp ?? null, proc: md.processingDuration ?? null,
        });
    }
    g.video.requestVideoFrameCallback(onFrame);
  }

  g.stats = async () => {
    const out = { at: performance.now() };
    const report = await g.pc.getStats();
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.video = {
          bytes: s.bytesReceived ?? 0, headerBytes: s.headerBytesReceived ?? 0, packets: s.packetsReceived ?? 0,
          lost: s.packetsLost ?? 0, decoded: s.framesDecoded ?? 0, dropped: s.framesDropped ?? 0,
          keyFrames: s.keyFramesDecoded ?? 0, width: s.frameWidth ?? 0, height: s.frameHeight ?? 0,
          fps: s.framesPerSecond ?? 0, jbDelay: s.jitterBufferDelay ?? 0, jbCount: s.jitterBufferEmittedCount ?? 0,
          decodeTime: s.totalDecodeTime ?? 0, nack: s.nackCount ?? 0, pli: s.pliCount ?? 0,
          decoder: s.decoderImplementation ?? '',
        };
      } else if (s.type === 'transport') {
        out.transportBytes = s.bytesReceived ?? 0;
      } else if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') {
        out.rttMs = s.currentRoundTripTime !== undefined ? s.currentRoundTripTime * 1000 : null;
      }
    });
    return out;
  };

  g.connect = async ({ invite, preset }) => {
    const pc = new RTCPeerConnection();
    g.pc = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const control = pc.createDataChannel('control');
    control.onmessage = (e) => {
      try {
        const m = JSON.parse(e.data);
        if (m.type === 'stream' || m.type === 'error') g.notices.push({ at: performance.now(), ...m });
      } catch { /* not JSON: not ours to read */ }
    };
    g.control = control;
    g.pointer = pc.createDataChannel('pointer', { ordered: false, maxRetransmits: 0 });

    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    // On top of the page and inside the viewport, so the compositor presents every frame.
    video.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;background:#000';
    document.body.appendChild(video);
    g.video = video;
    video.requestVideoFrameCallback(onFrame);
    pc.ontrack = (e) => { if (e.track.kind === 'video') video.srcObject = new MediaStream([e.track]); };

    g.offerAt = performance.now();
    // Defined by openRelayPage (tests/browser/lib/browser.mjs).
    const { status, body } = await window.__connectThroughRelay(pc, invite, preset);
    g.answeredAt = performance.now();
    if (status !== 200) return { status, body };
    const answer = JSON.parse(body);
    await pc.setRemoteDescription(answer.answer);
    return { status, session: answer.session };
  };

  g.disconnect = async ({ invite, session }) => {
    const res = await fetch('/api/disconnect', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ invite, session }),
    });
    g.pc.close();
    return res.status;
  };
})();
