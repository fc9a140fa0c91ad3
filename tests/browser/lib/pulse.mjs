// A private PulseAudio daemon in a lab host for browser tests: null sinks only (the first is the
// default), its own runtime folder and socket, anonymous clients, no autospawn, no D-Bus. Programs
// reach it through env(); tone() plays a sine on its default sink until stopped.
import { mkdirSync, writeFileSync } from 'node:fs';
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
