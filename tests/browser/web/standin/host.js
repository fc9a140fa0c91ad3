// A stand-in for the remote host inside a second tab: answers the page's offer with a canvas
// video track, announces capabilities on "control" and records what the page sends there.
const canvas = document.getElementById('c');
const g = canvas.getContext('2d');
let frame = 0;
setInterval(() => {
  g.fillStyle = '#2a5d9f';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#ffffff';
  g.font = '64px sans-serif';
  g.fillText(`stand-in host ${frame++}`, 100, 200);
  g.fillStyle = '#e8b339';
  g.fillRect(100 + ((frame * 7) % 900), 400, 160, 120);
}, 33);
const stream = canvas.captureStream(30);
window.received = [];
window.offers = [];

for (;;) {
  const res = await fetch('/__standin/offer');
  if (res.status !== 200) continue;
  const req = await res.json();
  window.offers.push({ invite: req.invite, preset: req.preset });
  const pc = new RTCPeerConnection({ iceServers: [] });
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.onopen = () => {
      if (ch.label === 'control') ch.send(JSON.stringify({ type: 'capabilities', liveQuality: true, hostLink: 'wired' }));
    };
    ch.onmessage = (m) => window.received.push({ label: ch.label, data: m.data });
  };
  await pc.setRemoteDescription(req.offer);
  pc.addTrack(stream.getVideoTracks()[0], stream);
  await pc.setLocalDescription(await pc.createAnswer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
  });
  await fetch('/__standin/answer', { method: 'POST', body: JSON.stringify({ type: 'answer', sdp: pc.localDescription.sdp }) });
}
