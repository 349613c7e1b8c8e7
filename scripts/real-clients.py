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
import math
import os
import shutil
import struct
import subprocess
import sys
import time
import wave

from soundlab import HeadlessMixer, PrivateServer, tone_levels

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
parser.add_argument('--server', choices=['pipewire', 'pulse'], default='pipewire')
parser.add_argument('--untouched', default='pw-play', help='the player the mixer must leave alone (pulse: mpv)')
parser.add_argument('--runner', default=os.path.join(ROOT, 'build/dev/tools/quonmixer-headless'))
args = parser.parse_args()
if args.server == 'pulse' and args.untouched == 'pw-play':
    args.untouched = 'mpv'

server = PrivateServer(args.server, 'quon-real-clients-')
D, env = server.dir, server.env
os.makedirs(D + '/chromium')
shell = server.shell
if not server.start():
    print('the server did not come up; see', D + '/daemons.log')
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
    server.track(process)
    running.append((name, frequency, process))
    time.sleep(0.3)
frequencies = [frequency for _, frequency, _ in running]


def levels():
    return tone_levels(server, frequencies)


# Live sources take a while to reach their level; the loudest of three readings is the reference.
time.sleep(6)
readings = [levels() for _ in range(3)]
base = {f: max(r[f] for r in readings) for f in frequencies}


def relative():
    # A dropout on a busy machine only lowers a reading: the louder of two is the level.
    first, second = levels(), levels()
    return {f: round(max(first[f], second[f]) - base[f], 1) for f in frequencies}


class Runner(HeadlessMixer):
    """The mixer, given time to act on each command."""

    def __init__(self):
        super().__init__(server, args.runner)
        time.sleep(3)

    def command(self, line):
        super().command(line)
        time.sleep(0.3)


def channels():
    return [(index + 1, name, cid) for index, (name, cid, _) in
            enumerate(HeadlessMixer.last_listing(open(D + '/runner.out').read()) or [])]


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
runner.quit(10)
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
runner.quit(10)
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
left = server.ours_left()
print('left on the server:', left or 'nothing of ours')
failures += [f'left behind: {l}' for l in left]
server.end_all()
if failures:
    print('\nFAILED:\n  ' + '\n  '.join(failures))
    sys.exit(1)
shutil.rmtree(D, ignore_errors=True)
print('\nall players kept playing at the expected levels; nothing of ours is left')
