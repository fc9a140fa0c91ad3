// The nearby section of the home screen: the devices discovery found, their cards, the count badge
// and empty state (with the FFmpeg download's progress while sharing starts), and the outgoing
// request (one at a time, cancellable) that turns a click on a card into a live session without an
// invite being typed.
import { formatProgress } from './logic.js';

// Pure: the empty state's title and detail for a status and the drawn phase.
export function emptyState(status, phase) {
  const progress = status && status.runtimeProgress;
  let title;
  if (phase === 'starting' && progress) {
    title = progress.phase === 'extracting' ? '正在解压视频组件…' : '正在下载 FFmpeg 视频组件…';
  } else {
    title = phase === 'starting' ? '正在查找附近设备…' : '暂未发现附近设备';
  }
  let detail = status && typeof status.error === 'string' ? status.error : '';
  if (!detail && phase === 'starting' && status && typeof status.detail === 'string') detail = status.detail;
  if (!detail) {
    detail = phase === 'idle' ? '点击上方「开启被控」后可自动发现局域网设备。' : '在同一局域网的另一台电脑打开雾梭 Tavimor 即可自动发现。';
  }
  return { title, detail };
}

// Pure: the FFmpeg download's bar while sharing starts and a download runs, else null.
export function runtimeProgressView(status, phase) {
  return phase === 'starting' && status ? formatProgress(status.runtimeProgress) : null;
}

// Pure: what a card's badge says and whether it can be clicked.
export function cardState(device, { connectedIds = [], requestingId = '' } = {}) {
  const connected = connectedIds.includes(device.id);
  return {
    badge: connected ? '切换' : '连接',
    disabled: !!requestingId && requestingId !== device.id,
  };
}

// Pure: the invite of a request answer, or the error text.
export function inviteFromAnswer(answer) {
  const invite = answer && typeof answer.invite === 'string' ? answer.invite : '';
  if (!invite.startsWith('corvantis://')) throw new Error('对方返回了无效的配对链接。');
  return invite;
}

const REQUEST_LIMIT_MS = 15000;

// The icon, name and address line shared by the nearby and the offline cards.
export function deviceCardParts(nameText, addressText) {
  const icon = document.createElement('span');
  icon.className = 'device-icon';
  icon.setAttribute('aria-hidden', 'true');
  const name = document.createElement('span');
  name.className = 'device-name';
  name.textContent = nameText;
  const address = document.createElement('span');
  address.className = 'device-address';
  address.textContent = addressText;
  return [icon, name, address];
}

// DOM side, wired once by the home screen.
export function createNearby({ $, request, connect, selectConnected, showError, errorText, log = () => {} }) {
  let drawn = [];
  let connectedIds = [];
  let current = null; // { id, controller }

  function setOutgoing(text) {
    const banner = $('outgoing');
    if (!banner) return;
    $('outgoing-state').textContent = text || '';
    banner.hidden = !text;
  }

  function updateButtons() {
    for (const card of $('device-list').querySelectorAll('button[data-device-id]')) {
      const device = drawn.find((d) => d.id === card.dataset.deviceId);
      if (!device) continue;
      const s = cardState(device, { connectedIds, requestingId: current ? current.id : '' });
      card.disabled = s.disabled;
      card.querySelector('.device-badge').textContent = s.badge;
    }
    const connectButton = $('connect');
    if (connectButton) connectButton.disabled = !!current;
  }

  function drawProgress(view) {
    const box = $('ffmpeg-progress-box');
    if (!box) return;
    box.hidden = !view;
    if (!view) return;
    const bar = $('ffmpeg-progress');
    if (view.indeterminate) bar.removeAttribute('value');
    else bar.value = view.percent;
    $('ffmpeg-progress-label').textContent = view.label;
  }

  // Cards are rebuilt only when the list changed; the empty state follows every status.
  function draw(devices, status, phase, changed = true) {
    const empty = emptyState(status, phase);
    $('empty-title').textContent = empty.title;
    $('empty-detail').textContent = empty.detail;
    drawProgress(runtimeProgressView(status, phase));
    if (!changed) return;
    drawn = devices.slice();
    const list = $('device-list');
    list.replaceChildren(
      ...drawn.map((d) => {
        const card = document.createElement('button');
        card.type = 'button';
        card.className = 'device-card';
        card.dataset.deviceId = d.id;
        card.title = d.name;
        const badge = document.createElement('span');
        badge.className = 'device-badge';
        badge.textContent = '连接';
        card.append(...deviceCardParts(d.name, d.address || ''), badge);
        card.addEventListener('click', () => requestDevice(d));
        return card;
      }),
    );
    const count = $('device-count');
    count.textContent = String(drawn.length);
    count.hidden = drawn.length === 0;
    list.hidden = drawn.length === 0;
    $('empty-devices').hidden = drawn.length !== 0;
    updateButtons();
  }

  function endRequest(record) {
    if (current !== record) return;
    current = null;
    setOutgoing('');
    updateButtons();
  }

  async function requestDevice(device) {
    if (connectedIds.includes(device.id)) {
      selectConnected(device.id);
      return;
    }
    if (current) return;
    const record = { id: device.id, controller: new AbortController() };
    current = record;
    showError('');
    setOutgoing(`正在连接 ${device.name}…`);
    updateButtons();
    log('info', 'nearby', `request ${device.name} (${device.address || ''})`);
    const timer = setTimeout(() => record.controller.abort(new Error('连接对方设备超时。')), REQUEST_LIMIT_MS);
    let invite = '';
    try {
      invite = inviteFromAnswer(await request({ id: device.id }, record.controller.signal));
    } catch (err) {
      const aborted = record.controller.signal.aborted;
      const reason = record.controller.signal.reason;
      const cancelled = aborted && !(reason instanceof Error && reason.message === '连接对方设备超时。');
      if (current === record && !cancelled) {
        const text = aborted ? reason.message : errorText(err, '连接请求失败，请重试。');
        showError(text);
        log('warn', 'nearby', text);
      }
    } finally {
      clearTimeout(timer);
      endRequest(record);
    }
    if (!invite) return;
    try {
      await connect(invite, { deviceId: device.id, name: device.name, mac: device.mac || '', address: device.address || '' });
    } catch (err) {
      const text = errorText(err, '无法开启远程桌面。');
      showError(text);
      log('warn', 'nearby', text);
    }
  }

  function cancel() {
    const record = current;
    if (!record) return;
    endRequest(record);
    record.controller.abort();
  }

  const cancelButton = $('cancel-request');
  if (cancelButton) cancelButton.addEventListener('click', cancel);

  return {
    draw,
    cancel,
    // Sessions changed: cards of connected devices switch, and a granted request's banner ends.
    setConnected(ids) {
      connectedIds = ids.slice();
      if (current && connectedIds.includes(current.id)) endRequest(current);
      updateButtons();
    },
  };
}
