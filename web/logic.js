// Pure page logic: no DOM, no network. Shared by the page modules and run directly by node's
// test runner, so nothing here may touch window or document.

// Page storage keys carry a version so that a changed format never reads an old value.
export function storageKey(name, version) {
  return `tavimor.${name}.v${version}`;
}
export const PRESET_STORAGE_KEY = storageKey('preset', 2);

// The desktop key travels in the address fragment ("#desktop=<key>") so that it never reaches a
// server log or a Referer header.
export function desktopKeyFromHash(hash) {
  if (typeof hash !== 'string' || hash.length === 0) return '';
  const params = new URLSearchParams(hash.startsWith('#') ? hash.slice(1) : hash);
  return params.get('desktop') || '';
}

// Only our own Error objects carry a message meant for the user; time-outs (DOMException),
// native binding rejections (plain strings) and engine errors show the fallback.
export function errorText(error, fallback) {
  if (error instanceof Error && error.name === 'Error' && error.message) return error.message;
  return fallback;
}

export const LOCAL_LABELS = Object.freeze({
  idle: '被控已暂停',
  starting: '正在启动',
  waiting: '可接收连接',
  connected: '正在被控制',
  stopping: '正在暂停',
});

function isLocalState(state) {
  return Object.prototype.hasOwnProperty.call(LOCAL_LABELS, state);
}

// Colour of the local state pill.
export function localTone(phase) {
  if (phase === 'waiting' || phase === 'connected') return 'green';
  if (phase === 'starting' || phase === 'stopping') return 'amber';
  return 'grey';
}

// A status answer is only accepted when it is available and in a known state.
export function validateStatus(answer) {
  if (!answer || typeof answer !== 'object' || answer.available !== true || !isLocalState(answer.state)) {
    throw new Error('无法读取本机远控状态。');
  }
  return { ...answer, devices: Array.isArray(answer.devices) ? answer.devices : [] };
}

// The virtual microphone block of the settings, from the status's "micDevice" and "micProblem".
// This computer's cable is two modules of its own sound server: nothing is downloaded and no
// administrator prompt appears, so the texts say so.
export function micBlock(status, installing) {
  const device = typeof status.micDevice === 'string' ? status.micDevice : '';
  const problem = typeof status.micProblem === 'string' ? status.micProblem : '';
  if (device && problem) {
    return { badge: '需调整设置', tone: 'warn', text: `作为被控端时：${problem}`, install: false, installText: '' };
  }
  if (device) {
    return {
      badge: '已就绪',
      tone: 'ok',
      text: `已检测到虚拟麦克风驱动（${device}）。作为主控端时直接使用本机麦克风；作为被控端时自动接收主控端语音输入，本机声音转到主控电脑播放，断开后自动还原。`,
      install: false,
      installText: '',
    };
  }
  return {
    badge: '仅被控时需要',
    tone: 'muted',
    text: '主控电脑无需安装任何驱动，连上对方即可直接说话。仅当这台电脑作为「被控端」需要接收远端语音时，点下方一键创建虚拟麦克风（无需下载，也无需管理员权限）。',
    install: true,
    installText: installing ? '正在安装…' : '一键安装虚拟麦克风',
  };
}

// An action in flight overrides the reported state.
export function hostPhase(state, hostAction) {
  if (hostAction === 'start') return 'starting';
  if (hostAction === 'stop') return 'stopping';
  return state;
}

export function isAccepting(phase) {
  return phase === 'waiting' || phase === 'connected';
}

export function hostButtons(phase) {
  const accepting = isAccepting(phase);
  return {
    startShown: phase === 'idle' || phase === 'starting',
    startDisabled: phase === 'starting',
    startText: phase === 'starting' ? '开启中…' : '开启被控',
    stopShown: accepting || phase === 'stopping',
    stopDisabled: phase === 'stopping',
    stopText: phase === 'stopping' ? '暂停中…' : '暂停被控',
  };
}

function mib(bytes) {
  return (bytes / 1048576).toFixed(1);
}

// FFmpeg download progress. The percentage is floored so that an unfinished download never
// reads 100%.
export function formatProgress(progress) {
  if (!progress || typeof progress !== 'object') return null;
  if (progress.phase === 'extracting') {
    return { percent: 100, indeterminate: false, label: '100% · 正在校验并解压 ffmpeg.exe…' };
  }
  const received = Number(progress.received) || 0;
  const total = Number(progress.total) || 0;
  if (total <= 0) {
    return { percent: null, indeterminate: true, label: '正在连接下载服务器…' };
  }
  const percent = Math.min(100, Math.floor((100 * received) / total));
  return {
    percent,
    indeterminate: false,
    label: `${percent}% · ${mib(received)} / ${mib(total)} MiB`,
  };
}

// Two device lists are the same when they match position by position on id, name, address and
// MAC (a missing MAC counts as empty).
export function sameDevices(a, b) {
  if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
  return a.every((d, i) => {
    const e = b[i];
    return d.id === e.id && d.name === e.name && d.address === e.address && (d.mac || '') === (e.mac || '');
  });
}

export const PRESETS = Object.freeze([
  { id: 'auto', name: '自动（推荐）', short: '自动', select: '自动（推荐）', sub: '按网络与性能动态适配' },
  { id: 'quality', name: '原画优先', short: '原画', select: '原画优先 · 4K60', sub: '4K · 60fps · 14 Mbps' },
  { id: 'wired', name: '高清流畅', short: '高清', select: '高清流畅 · 1080p60', sub: '1080p · 60fps · 10 Mbps' },
  { id: 'balanced', name: '均衡', short: '均衡', select: '均衡 · 1080p30', sub: '1080p · 30fps · 5 Mbps' },
  { id: 'wifi', name: '流畅省资源', short: '省流', select: '流畅省资源 · 720p30', sub: '720p · 30fps · 2.5 Mbps' },
]);

export function normalizePreset(preset) {
  if (preset === 'auto-wifi') return 'auto';
  return PRESETS.some((p) => p.id === preset) ? preset : 'auto';
}

export function presetInfo(preset) {
  const id = normalizePreset(preset);
  return PRESETS.find((p) => p.id === id);
}

// The automatic preset is asked for as "auto-wifi" on a Wi-Fi link so the host starts lower.
export function wirePreset(choice, linkKind) {
  const id = normalizePreset(choice);
  return id === 'auto' && linkKind === 'wifi' ? 'auto-wifi' : id;
}

// Hosts that predate the automatic preset answer 400 to it: ask once more with a fixed preset.
export function fallbackPreset(askedPreset, linkKind) {
  if (askedPreset !== 'auto' && askedPreset !== 'auto-wifi') return null;
  return linkKind === 'wifi' ? 'balanced' : 'wired';
}

export function qualityButtonLabel(session) {
  if (session.autoMode && (session.bitrateLevel > 0 || session.perfLevel > 0)) return '自动·调节中';
  return presetInfo(session.preset).short;
}

// Pairing-link form: the trimmed text if it is a corvantis: URL, else null.
export function parseInviteInput(text) {
  const trimmed = String(text ?? '').trim();
  if (!trimmed) return null;
  try {
    return new URL(trimmed).protocol === 'corvantis:' ? trimmed : null;
  } catch {
    return null;
  }
}

export function isInviteAnswer(invite) {
  return typeof invite === 'string' && invite.startsWith('corvantis://');
}

// The host address of a pairing link (corvantis://<host>:<port>?...), or ''. Read by hand: the
// window's web engine (Chromium 102) leaves the host of a non-special scheme's URL empty.
export function inviteHost(invite) {
  if (typeof invite !== 'string') return '';
  const m = invite.trim().match(/^corvantis:\/\/([^/?#:[\]@\s]+)(?::\d*)?(?:[/?#]|$)/i);
  return m ? m[1] : '';
}

// Display name of a session: the device's name, else the invite's host address.
export function sessionName(deviceName, invite) {
  if (typeof deviceName === 'string' && deviceName.trim()) return deviceName.trim();
  return inviteHost(invite) || '远程电脑';
}

export const MAX_CONTROL_MESSAGE = 61440;

// Host messages on "control": text only, bounded, an object with a string type.
export function parseControlMessage(data) {
  if (typeof data !== 'string' || data.length > MAX_CONTROL_MESSAGE) return null;
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    return null;
  }
  if (!msg || typeof msg !== 'object' || Array.isArray(msg) || typeof msg.type !== 'string') return null;
  return msg;
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// Applies a "stream" notice to a session record; returns the adaptation to log, or null.
export function applyStreamMessage(session, msg) {
  session.capKbps = num(msg.kbps);
  session.maxKbps = num(msg.maxKbps);
  session.bitrateLevel = num(msg.bitrateLevel);
  session.perfLevel = num(msg.perfLevel);
  if (typeof msg.autoMode === 'boolean') session.autoMode = msg.autoMode;
  if (typeof msg.preset === 'string' && msg.preset) session.preset = normalizePreset(msg.preset);
  if (typeof msg.hostLink === 'string') session.hostLink = msg.hostLink;
  const reason = typeof msg.reason === 'string' ? msg.reason : '';
  if (!reason || reason.includes('手动')) return null;
  return { width: num(msg.width), height: num(msg.height), fps: num(msg.fps), kbps: num(msg.kbps), reason };
}

export function applyCapabilities(session, msg) {
  if (typeof msg.hostLink === 'string') session.hostLink = msg.hostLink;
  session.liveQualitySupported = msg.liveQuality === true;
  session.positionedWheel = msg.positionedWheel === true;
  session.filesSupported = msg.files === true;
  session.fileReceiveSupported = msg.fileReceive === true;
}

// Size of the picture: the video scaled to fit the screen, centred, aspect ratio kept.
export function fitPicture(screenW, screenH, videoW, videoH) {
  if (!(screenW > 0 && screenH > 0 && videoW > 0 && videoH > 0)) return null;
  // Compare by cross-multiplying so that the constrained side is exactly the screen's.
  let width = screenW;
  let height = (videoH * screenW) / videoW;
  if (screenW * videoH > screenH * videoW) {
    height = screenH;
    width = (videoW * screenH) / videoH;
  }
  return { width, height, left: (screenW - width) / 2, top: (screenH - height) / 2 };
}

export function updatingText(name, version) {
  const what = typeof version === 'string' && version ? `v${version}` : '新版本';
  return `${name} 正在安装 ${what} 并自动重启，完成后将自动重连…`;
}

// Position of the session to show after a switch step (−1 or +1), wrapping around. With none
// shown (-1), stepping back goes to the last and forward to the first.
export function switchTarget(count, activeIndex, step) {
  if (count <= 0) return -1;
  if (activeIndex < 0 || activeIndex >= count) return step < 0 ? count - 1 : 0;
  return (((activeIndex + (step < 0 ? -1 : 1)) % count) + count) % count;
}

// An abort signal that fires after `ms` milliseconds. AbortSignal.timeout is missing in the web
// engine of older Qt WebEngine builds (Chromium 102), where every call using it threw before its
// request was sent.
export function timeoutSignal(ms, timers = globalThis) {
  const controller = new AbortController();
  timers.setTimeout(() => controller.abort(new DOMException('signal timed out', 'TimeoutError')), ms);
  return controller.signal;
}

// One console line of the page, "[tag] ...", at its level (the window's log keeps the level).
export function log(level, tag, ...parts) {
  const fn = level === 'error' ? console.error : level === 'warn' ? console.warn : console.info;
  fn(`[${tag}]`, ...parts);
}
