// Sound for browser tests. A private PulseAudio daemon in a lab host: null sinks only (the first is
// the default), its own runtime folder and socket, anonymous clients, no autospawn, no D-Bus.
// Programs reach it through env(); tone() plays a sine on its default sink until stopped. And what
// the voice tests share: the cable's modules, a recording of the default microphone and its analysis.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tempDir } from './desktop.mjs';

// `modules`: further module lines (with their arguments) loaded at start.
export async function startPulse(defer, lab, host, { sinks = ['speakers'], modules = [] } = {}) {
  const dir = tempDir(defer, `pulse-h${host}`);
  for (const sub of ['run', 'state', 'config']) mkdirSync(join(dir, sub), { recursive: true, mode: 0o700 });
  const socket = join(dir, 'native');
  const clientConfig = join(dir, 'client.conf');
  writeFileSync(clientConfig, 'autospawn = no\n');
  const argv = ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit=yes',
    '--use-pid-file=no', '--log-target=stderr', '--log-level=info',
    '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`,
    ...sinks.flatMap((s) => ['-L', `module-null-sink sink_name=${s}`]),
    ...modules.flatMap((m) => ['-L', m])];
  const daemon = lab.spawn(host, argv, {
    env: {
      HOME: dir,
      XDG_RUNTIME_DIR: join(dir, 'run'),
      PULSE_RUNTIME_PATH: join(dir, 'run'),
      PULSE_STATE_PATH: join(dir, 'state'),
      XDG_CONFIG_HOME: join(dir, 'config'),
      DISPLAY: '',
      // A bus that does not exist: no dbus-daemon gets autolaunched.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-bus')}`,
    },
  });
  defer(() => daemon.stop());
  await daemon.waitForLine(/Daemon startup complete/, { timeout: 20000 });
  const env = { PULSE_SERVER: `unix:${socket}`, PULSE_CLIENTCONFIG: clientConfig };
  const r = lab.exec(host, ['pactl', 'set-default-sink', sinks[0]], { env });
  if (r.code !== 0) throw new Error(`pactl set-default-sink: ${r.stderr}`);
  const pactl = (...args) => {
    const out = lab.exec(host, ['pactl', ...args], { env });
    if (out.code !== 0) throw new Error(`pactl ${args.join(' ')}: ${out.stderr}`);
    return out.stdout.trim();
  };
  return {
    daemon,
    host,
    env,
    pactl,
    // A sine of `hz` played on the default sink for `seconds`; stop() ends it early.
    tone(hz, seconds = 120) {
      const child = lab.spawn(host, ['sh', '-c',
        `ffmpeg -hide_banner -loglevel error -re -f lavfi -i sine=frequency=${hz}:sample_rate=48000:duration=${seconds} ` +
        '-f s16le -ac 2 - | pacat --raw --latency-msec=50 --format=s16le --rate=48000 --channels=2'], { env, name: `tone@h${host}` });
      defer(() => child.stop());
      return child;
    },
  };
}

// This program's cable as two modules of a sound server: a null sink and its monitor remapped as a
// source.
export const CABLE_MODULES = [
  'module-null-sink sink_name=tavimor_cable_input sink_properties=\'device.description="CABLE Input (Tavimor Virtual Cable)"\'',
  'module-remap-source master=tavimor_cable_input.monitor source_name=tavimor_cable_output source_properties=\'device.description="CABLE Output (Tavimor Virtual Cable)"\'',
];
const RATE = 48000;
// Chromium's fake microphone beeps: a 400 Hz square wave for a moment every half second.
export const FAKE_MIC_HZ = 400;
// What the page says when voice input is switched on for a host that cannot take it and gave no reason.
export const NO_CABLE_HINT = '对方电脑暂未安装虚拟麦克风：请在对方电脑的「设置与更新」点「一键安装虚拟麦克风」（主控电脑无需安装）';

// `seconds` of what the default recording device of `pulse` hears, as a plain client of that sound
// server records it (mono 48 kHz, 16 bits).
export function recordDefaultMic(lab, pulse, dir, seconds) {
  const file = join(dir, `mic-${Date.now()}.raw`);
  const bytes = Math.round(seconds * RATE) * 2;
  const r = lab.exec(pulse.host, ['sh', '-c',
    `parec --raw --format=s16le --rate=${RATE} --channels=1 --latency-msec=20 | head -c ${bytes} > ${file}`],
  { env: pulse.env, timeout: (seconds + 15) * 1000 });
  assert.equal(r.code, 0, r.stderr);
  const buf = readFileSync(file);
  const samples = new Float64Array(buf.length >> 1);
  for (let i = 0; i < samples.length; i++) samples[i] = buf.readInt16LE(2 * i) / 32768;
  return samples;
}

// The 10 ms chunks that carry sound, the loudest chunk's RMS, and the strongest frequency in the
// runs of loud chunks (Goertzel per run, powers added up; 50 Hz to 4 kHz in 5 Hz steps), with the
// share of the runs' power that it holds.
export function analyseVoice(samples) {
  const chunk = RATE / 100;
  const runs = [];
  let run = null;
  let loudChunks = 0;
  let peakChunk = 0;
  for (let i = 0; i + chunk <= samples.length; i += chunk) {
    let sum = 0;
    for (let j = i; j < i + chunk; j++) sum += samples[j] * samples[j];
    const rms = Math.sqrt(sum / chunk);
    peakChunk = Math.max(peakChunk, rms);
    if (rms > 0.01) {
      loudChunks += 1;
      if (!run) runs.push(run = { from: i, to: i });
      run.to = i + chunk;
    } else {
      run = null;
    }
  }
  let norm = 0;
  for (const r of runs) {
    let total = 0;
    for (let i = r.from; i < r.to; i++) total += samples[i] * samples[i];
    norm += (total * (r.to - r.from)) / 2;
  }
  let best = { hz: 0, power: 0 };
  for (let hz = 50; hz <= 4000; hz += 5) {
    const k = 2 * Math.cos((2 * Math.PI * hz) / RATE);
    let power = 0;
    for (const r of runs) {
      let s1 = 0; let s2 = 0;
      for (let i = r.from; i < r.to; i++) {
        const s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      power += s1 * s1 + s2 * s2 - k * s1 * s2;
    }
    if (power > best.power) best = { hz, power };
  }
  return { loudMs: loudChunks * 10, runs: runs.length, peakChunk, hz: best.hz, share: norm > 0 ? best.power / norm : 0 };
}
