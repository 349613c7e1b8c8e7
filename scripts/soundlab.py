"""A private sound server for the scripts that run real programs against the mixer.

PipeWire (with WirePlumber and pipewire-pulse, on a private session bus) or PulseAudio, in a
private runtime folder, with a null sink "speakers" as the default output. Everything runs with
the environment of `PrivateServer.env`, so nothing reaches the user's own server or session bus;
`stop` ends only the processes this module started.
"""
import atexit
import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def built_programs(tool, runner=None, players=None):
    """The headless mixer (default: the release build's, else the dev or asan build's) and the
    folder of the test players (default: the release build's copies beside its latency
    benchmarks, else the asan or dev build's), as absolute paths; exits with a line saying what to
    build when one is missing. Optimised players matter under churn: dozens of sanitizer-built
    players starting at once keep two cores busy for seconds and show up as stalls that are not
    the mixer's."""
    def first_existing(candidates):
        return next((c for c in candidates if os.path.exists(c)), None)

    runner = runner or first_existing(
        [os.path.join(ROOT, f'build/{p}/tools/quonmixer-headless') for p in ('release', 'dev', 'asan')])
    players = players or first_existing(
        [os.path.join(ROOT, d) for d in ('build/release/bench', 'build/asan/tests', 'build/dev/tests')
         if all(os.path.exists(os.path.join(ROOT, d, p))
                for p in ('quon-pw-test-player', 'quon-pulse-test-player'))])
    if runner is None or players is None:
        print(f'{tool}: build the release preset (or dev, with its test players) first', file=sys.stderr)
        sys.exit(2)
    return os.path.abspath(runner), os.path.abspath(players)


class PrivateServer:
    def __init__(self, kind, prefix):
        self.kind = kind
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o700)
        for sub in ('state', 'config', 'settings', 'data'):
            os.makedirs(os.path.join(self.dir, sub))
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.dir, XDG_STATE_HOME=self.dir + '/state',
                        XDG_CONFIG_HOME=self.dir + '/config', XDG_DATA_HOME=self.dir + '/data', HOME=self.dir)
        for key in ('PIPEWIRE_REMOTE', 'PULSE_SERVER', 'DBUS_SESSION_BUS_ADDRESS'):
            self.env.pop(key, None)
        self.daemons = None
        # The processes started against this server, ended with it: whatever ends the script (an
        # error in it included), they end too.
        self.started = []
        atexit.register(self.end_all)

    def track(self, process):
        self.started.append(process)
        return process

    def forget(self, process):
        if process in self.started:
            self.started.remove(process)

    def end_all(self):
        """Kills what was started against the server that still runs, then stops the server."""
        for process in reversed(self.started):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
            process.wait()
        self.started.clear()
        self.stop()

    def shell(self, command):
        return subprocess.run(command, shell=True, env=self.env, capture_output=True, text=True).stdout

    def wait_until(self, command, tries=50):
        for _ in range(tries):
            if subprocess.run(command, shell=True, env=self.env, capture_output=True).returncode == 0:
                return True
            time.sleep(0.2)
        return False

    def start(self):
        """Starts the daemons; False when the server did not come up (see daemons.log)."""
        log = open(self.dir + '/daemons.log', 'a')
        if self.kind == 'pipewire':
            argv = ['dbus-run-session', '--', 'sh', '-c', 'pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait']
        else:
            argv = ['pulseaudio', '--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1', '--system=false',
                    '--load=module-native-protocol-unix auth-anonymous=1',
                    '--load=module-stream-restore restore_device=true', '--load=module-always-sink',
                    '--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers']
        self.daemons = subprocess.Popen(argv, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        if not self.wait_until('pactl info'):
            return False
        if self.kind == 'pipewire' and 'speakers' not in self.shell('pactl list short sinks'):
            self.shell('pactl load-module module-null-sink sink_name=speakers '
                       'sink_properties=device.description=Speakers')
        return self.wait_until('pactl set-default-sink speakers')

    def stop(self):
        if self.daemons is not None and self.daemons.poll() is None:
            os.killpg(self.daemons.pid, signal.SIGTERM)
            try:
                self.daemons.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.daemons.pid, signal.SIGKILL)
                self.daemons.wait()

    def ours_left(self):
        """What of the mixer's is on the server: its nodes, metadata and stored stream entries."""
        left = []
        if self.kind == 'pipewire':
            left += [l.strip() for l in self.shell('pw-cli ls Node').splitlines() if 'quonmixer' in l]
            left += [l for l in self.shell('pw-metadata').splitlines() if 'quonmixer' in l]
            state = self.dir + '/state/wireplumber/restore-stream'
            if os.path.exists(state):
                left += [l for l in open(state).read().splitlines() if 'quonmixer' in l]
        else:
            left += [l for l in self.shell('pactl list short modules; pactl list short sinks').splitlines()
                     if 'quonmixer' in l]
            left += ['stream-restore: ' + k for k in self.stream_restore_keys() if 'quonmixer' in k.lower()]
        return left

    def objects(self):
        """The server's objects that outlive a client: nodes, links, modules, metadata entries and
        stored stream entries, as a set of lines (indexes and serials left out, so that two
        snapshots compare)."""
        found = set()
        if self.kind == 'pipewire':
            try:
                dump = json.loads(self.shell('pw-dump') or '[]')
            except json.JSONDecodeError:
                dump = []
            names = {o['id']: o.get('info', {}).get('props', {}).get('node.name', '?') for o in dump
                     if o.get('type', '').endswith(':Node')}
            for o in dump:
                kind = o.get('type', '').rsplit(':', 1)[-1]
                props = (o.get('info') or {}).get('props', {}) or {}
                if kind == 'Node':
                    found.add('node ' + props.get('node.name', '?'))
                elif kind == 'Link':
                    info = o.get('info') or {}
                    found.add(f'link {names.get(info.get("output-node-id"), "?")} -> '
                              f'{names.get(info.get("input-node-id"), "?")}')
                elif kind == 'Module':
                    found.add('module ' + str(props.get('module.name', '?')))
                elif kind == 'Metadata':
                    for entry in o.get('metadata') or []:
                        found.add(f'metadata {props.get("metadata.name", "?")} {names.get(entry.get("subject"), entry.get("subject"))} '
                                  f'{entry.get("key")}={json.dumps(entry.get("value"), sort_keys=True)}')
            state = self.dir + '/state/wireplumber/restore-stream'
            if os.path.exists(state):
                found |= {'restore-stream ' + l for l in open(state).read().splitlines() if '=' in l}
        else:
            for what in ('modules', 'sinks', 'sources', 'sink-inputs', 'source-outputs'):
                for line in self.shell(f'pactl list short {what}').splitlines():
                    fields = line.split('\t')
                    found.add(f'{what} ' + ' '.join(fields[1:3]))
            found |= {'stream-restore ' + k for k in self.stream_restore_keys()}
        return found

    def stream_restore_keys(self):
        """PulseAudio's stored stream entries: the keys, read from its database file as text."""
        keys = set()
        for folder, _, files in os.walk(self.dir + '/config'):
            for name in files:
                if 'stream-volumes' in name:
                    data = open(os.path.join(folder, name), 'rb').read().decode('latin-1')
                    keys |= set(re.findall(r'sink-input-by-[\w-]+:[\x20-\x7e]*', data))
        return keys


def tone_levels(server, frequencies, seconds=1.0, sink='speakers'):
    """The level of each pitch at the sink (dBFS, Goertzel over `seconds` of its monitor)."""
    raw = subprocess.run(f'timeout {seconds + 1.5} parec -d {sink}.monitor --raw --format=float32le --channels=1 '
                         f'--rate=48000 --latency-msec=20 | head -c {int(48000 * 4 * (seconds + 0.3))}',
                         shell=True, env=server.env, capture_output=True).stdout
    count = len(raw) // 4
    samples = struct.unpack(f'<{count}f', raw[:count * 4])[int(48000 * 0.3):]
    result = {}
    for frequency in frequencies:
        k = 2 * math.cos(2 * math.pi * frequency / 48000)
        s1 = s2 = 0.0
        for value in samples:
            s1, s2 = value + k * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - k * s1 * s2
        amplitude = 2 * math.sqrt(max(power, 1e-30)) / max(len(samples), 1)
        result[frequency] = 20 * math.log10(max(amplitude, 1e-9))
    return result


class HeadlessMixer:
    """The headless mixer on the private server, driven through its command lines; everything it
    prints goes to `log_path`, read as it grows."""

    def __init__(self, server, path, log_path=None, extra=()):
        self.server = server
        self.log_path = log_path or server.dir + '/runner.out'
        self.log = open(self.log_path, 'a')
        self.process = subprocess.Popen([path, '--audio', server.kind, '--settings-dir', server.dir + '/settings',
                                         '--tab-port', '0', *extra], env=server.env, stdin=subprocess.PIPE,
                                        stdout=self.log, stderr=subprocess.STDOUT, text=True)
        server.track(self.process)
        self.offset = 0

    def alive(self):
        return self.process.poll() is None

    def command(self, line):
        if self.alive():
            self.process.stdin.write(line + '\n')
            self.process.stdin.flush()

    def read_new(self):
        with open(self.log_path, errors='replace') as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        return text

    @staticmethod
    def last_listing(text):
        """(name, id, rest of the line) of each channel in the last channel list of `text`."""
        if 'channels (' not in text:
            return None
        found = []
        for line in text[text.rfind('channels ('):].split('\n')[1:]:
            match = re.match(r'\s+\d+\. (.*?) \[(.*?)\] vol=(.*)$', line)
            if not match:
                break
            found.append(match.groups())
        return found

    def quit(self, timeout=15):
        """The exit status of a clean quit; None when it did not end within `timeout` (then killed)."""
        self.command('quit')
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.alive():
            os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()

    def resident_kb(self):
        try:
            for line in open(f'/proc/{self.process.pid}/status'):
                if line.startswith('VmRSS:'):
                    return int(line.split()[1])
        except OSError:
            pass
        return 0

    def cpu_seconds(self):
        try:
            fields = open(f'/proc/{self.process.pid}/stat').read().rsplit(')', 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')
        except (OSError, IndexError):
            return 0.0
