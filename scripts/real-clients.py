#!/usr/bin/env python3
"""Real applications through the mixer's whole life, on a private sound server.

Starts a private PipeWire (with WirePlumber and pipewire-pulse) or PulseAudio server with a null
sink "speakers", and on it players nobody here wrote, each a tone of its own pitch: paplay, pw-play
(a 44.1 kHz file, which PipeWire resamples on its main loop), mpv, GStreamer pipelines into
pulsesink and pipewiresink, aplay through the ALSA pulse plug-in, ffplay (SDL2) and headless
Chromium (Web Audio). Then it runs the headless mixer and measures each pitch at the device while
the mixer processes every application but one at half volume, gives them back, quits, starts again
with the saved volumes, is killed with SIGKILL, starts once more and quits. It prints what the mixer
calls each application, every pitch's level against its level before the mixer started, whether
every player is still alive, and what of ours is left on the server; it exits 1 when a level is
more than 1 dB off, a player died or something of ours is left.

Players whose program is missing are left out with a line. Talks only to the private server; ends
only the processes it started. Run it on an otherwise idle machine: a starved player drops out and
reads too low.

usage: scripts/real-clients.py [--server pipewire|pulse] [--untouched NAME] [--runner PATH]
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
parser.add_argument('--server', choices=['pipewire', 'pulse'], default='pipewire')
parser.add_argument('--untouched', default='pw-play', help='the player the mixer must leave alone (pulse: mpv)')
parser.add_argument('--runner', default=os.path.join(ROOT, 'build/dev/tools/quonmixer-headless'))
args = parser.parse_args()
if args.server == 'pulse' and args.untouched == 'pw-play':
    args.untouched = 'mpv'

D = tempfile.mkdtemp(prefix='quon-real-clients-')
os.chmod(D, 0o700)
for sub in ('state', 'config', 'settings', 'chromium'):
    os.makedirs(os.path.join(D, sub))
env = dict(os.environ, XDG_RUNTIME_DIR=D, XDG_STATE_HOME=D + '/state', XDG_CONFIG_HOME=D + '/config', HOME=D)
for key in ('PIPEWIRE_REMOTE', 'PULSE_SERVER', 'DBUS_SESSION_BUS_ADDRESS'):
    env.pop(key, None)
started = []


def shell(command):
    return subprocess.run(command, shell=True, env=env, capture_output=True, text=True).stdout


def wait_until(command, tries=50):
    for _ in range(tries):
        if subprocess.run(command, shell=True, env=env, capture_output=True).returncode == 0:
            return True
        time.sleep(0.2)
    return False


def end_all():
    for process in reversed(started):
        if process.poll() is None:
            os.kill(process.pid, signal.SIGKILL)
        process.wait()
    if daemons.poll() is None:
        os.killpg(daemons.pid, signal.SIGTERM)
        daemons.wait()


if args.server == 'pipewire':
    daemons = subprocess.Popen(['dbus-run-session', '--', 'sh', '-c',
                                'pipewire & sleep 0.3; wireplumber & pipewire-pulse & wait'],
                               env=env, stdout=open(D + '/daemons.log', 'w'), stderr=subprocess.STDOUT,
                               start_new_session=True)
    wait_until('pactl info')
    shell('pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers')
else:
    daemons = subprocess.Popen(['pulseaudio', '--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
                                '--system=false', '--load=module-native-protocol-unix auth-anonymous=1',
                                '--load=module-stream-restore restore_device=true', '--load=module-always-sink',
                                '--load=module-null-sink sink_name=speakers sink_properties=device.description=Speakers'],
                               env=env, stdout=open(D + '/daemons.log', 'w'), stderr=subprocess.STDOUT,
                               start_new_session=True)
    wait_until('pactl info')
if not wait_until('pactl set-default-sink speakers'):
    print('the server did not come up; see', D + '/daemons.log')
    end_all()
    sys.exit(2)


def tone_file(frequency, rate):
    path = f'{D}/{frequency}_{rate}.wav'
    one_second = bytearray()
    for i in range(rate):
        value = int(3277 * math.sin(2 * math.pi * frequency * i / rate))
        one_second += struct.pack('<hh', value, value)
    with wave.open(path, 'wb') as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(one_second) * 300)
    return path


with open(D + '/tone.html', 'w') as page:
    page.write('<html><body><script>const c=new AudioContext();const o=c.createOscillator();const g=c.createGain();'
               'o.frequency.value=880;g.gain.value=0.1;o.connect(g).connect(c.destination);o.start();</script></body></html>')
players = [
    ('paplay', 330, lambda: ['paplay', tone_file(330, 44100)]),
    ('pw-play', 440, lambda: ['pw-play', tone_file(440, 44100)]),
    ('mpv', 660, lambda: ['mpv', '--no-video', '--no-terminal', '--loop-file=inf', tone_file(660, 48000)]),
    ('gst-pulsesink', 770, lambda: ['gst-launch-1.0', '-q', 'audiotestsrc', 'freq=770', 'volume=0.1', 'is-live=true',
                                    '!', 'audioconvert', '!', 'pulsesink']),
    ('gst-pipewiresink', 550, lambda: ['gst-launch-1.0', '-q', 'audiotestsrc', 'freq=550', 'volume=0.1',
                                       'is-live=true', '!', 'audioconvert', '!', 'pipewiresink']),
    ('aplay', 990, lambda: ['aplay', '-q', '-D', 'pulse', tone_file(990, 44100)]),
    ('ffplay', 1210, lambda: ['ffplay', '-nodisp', '-loglevel', 'quiet', '-f', 'lavfi',
                              'sine=frequency=1210:sample_rate=44100,volume=0.1']),
    ('chromium', 880, lambda: ['chromium', '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
                               '--no-first-run', '--disable-background-networking', '--disable-component-update',
                               '--disable-sync', '--autoplay-policy=no-user-gesture-required',
                               '--user-data-dir=' + D + '/chromium', 'file://' + D + '/tone.html']),
]
if args.server == 'pulse':
    players = [p for p in players if p[0] not in ('pw-play', 'gst-pipewiresink')]
running = []
for name, frequency, argv in players:
    command = argv()
    if shutil.which(command[0]) is None:
        print(f'left out: {name} ({command[0]} is not installed)')
        continue
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(process)
    running.append((name, frequency, process))
    time.sleep(0.3)
frequencies = [frequency for _, frequency, _ in running]


def levels(seconds=1.0):
    """The level of each pitch at the device (dBFS, Goertzel over `seconds`)."""
    raw = subprocess.run(f'timeout {seconds + 1.5} parec -d speakers.monitor --raw --format=float32le --channels=1 '
                         f'--rate=48000 --latency-msec=20 | head -c {int(48000 * 4 * (seconds + 0.3))}',
                         shell=True, env=env, capture_output=True).stdout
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


# Live sources take a while to reach their level; the loudest of three readings is the reference.
time.sleep(6)
readings = [levels() for _ in range(3)]
base = {f: max(r[f] for r in readings) for f in frequencies}


def relative():
    # A dropout on a busy machine only lowers a reading: the louder of two is the level.
    first, second = levels(), levels()
    return {f: round(max(first[f], second[f]) - base[f], 1) for f in frequencies}


class Runner:
    def __init__(self):
        self.log = open(D + '/runner.out', 'a')
        self.process = subprocess.Popen([args.runner, '--audio', args.server, '--settings-dir', D + '/settings',
                                         '--tab-port', '0'], env=env, stdin=subprocess.PIPE, stdout=self.log,
                                        stderr=subprocess.STDOUT, text=True)
        started.append(self.process)
        time.sleep(3)

    def command(self, line):
        self.process.stdin.write(line + '\n')
        self.process.stdin.flush()
        time.sleep(0.3)

    def quit(self):
        self.command('quit')
        self.process.wait(10)

    def kill(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait()


def channels():
    text = open(D + '/runner.out').read()
    block = text[text.rfind('channels ('):].split('\n')
    found = []
    for line in block[1:]:
        match = re.match(r'\s+(\d+)\. (.*?) \[(.*?)\] vol=', line)
        if not match:
            break
        found.append((int(match.group(1)), match.group(2), match.group(3)))
    return found


runner = Runner()
runner.command('channels')
time.sleep(0.5)
# Which channel plays which pitch: each at half volume in turn.
owner = {}
names = {}
for index, name, bundle in channels():
    runner.command(f'volume {index} 0.5')
    time.sleep(1.5)
    dropped = [f for f, d in relative().items() if d < -3]
    runner.command(f'reset {index}')
    time.sleep(1.0)
    for frequency in dropped:
        owner[frequency] = index
        names[frequency] = f'{name} [{bundle}]'
untouched = next((f for n, f, _ in running if n == args.untouched), None)
processed = sorted({owner[f] for f in owner if f != untouched and owner[f] != owner.get(untouched)})

results = {'mixer started': relative()}
for index in processed:
    runner.command(f'volume {index} 0.5')
time.sleep(2)
results['processed at 0.5'] = relative()
for index in processed:
    runner.command(f'reset {index}')
time.sleep(2)
results['given back'] = relative()
for index in processed:
    runner.command(f'volume {index} 0.5')
time.sleep(2)
runner.quit()
time.sleep(2)
results['after quit'] = relative()
runner = Runner()
time.sleep(2)
results['started again (saved 0.5)'] = relative()
runner.kill()
time.sleep(3)
results['after SIGKILL'] = relative()
runner = Runner()
time.sleep(3)
results['started after the crash'] = relative()
runner.quit()
time.sleep(2)
results['after the last quit'] = relative()

halved = {'processed at 0.5', 'started again (saved 0.5)', 'started after the crash'}
failures = []
print(f'\n{args.server}: levels against each player alone (dB); "untouched" is {args.untouched}')
header = ''.join(f'{n[:14]:>16}' for n, _, _ in running)
print(f'{"":28}{header}')
for phase, values in results.items():
    row = ''
    for name, frequency, _ in running:
        expected = -6.0 if phase in halved and owner.get(frequency) in processed else 0.0
        value = values[frequency]
        mark = ' ' if abs(value - expected) <= 1.0 else '!'
        if mark == '!':
            failures.append(f'{name} in "{phase}": {value:+.1f} dB, expected {expected:+.1f}')
        row += f'{value:+15.1f}{mark}'
    print(f'{phase:28}{row}')
print('\nwhat the mixer calls them:')
for name, frequency, process in running:
    alive = process.poll() is None
    if not alive:
        failures.append(f'{name} is no longer running')
    print(f'  {name:18} {names.get(frequency, "(not listed)"):40} {"playing" if alive else "ENDED"}')
left = []
if args.server == 'pipewire':
    left += [l.strip() for l in shell('pw-cli ls Node').splitlines() if 'quonmixer' in l]
    left += [l for l in shell('pw-metadata').splitlines() if 'quonmixer' in l]
    state = D + '/state/wireplumber/restore-stream'
    if os.path.exists(state):
        left += [l for l in open(state).read().splitlines() if 'quonmixer' in l]
else:
    left += [l for l in shell('pactl list short modules; pactl list short sinks').splitlines() if 'quonmixer' in l]
print('left on the server:', left or 'nothing of ours')
failures += [f'left behind: {l}' for l in left]
end_all()
if failures:
    print('\nFAILED:\n  ' + '\n  '.join(failures))
    sys.exit(1)
shutil.rmtree(D, ignore_errors=True)
print('\nall players kept playing at the expected levels; nothing of ours is left')
