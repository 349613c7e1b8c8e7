#!/usr/bin/env python3
"""The mixer through restarts of the sound server while it processes applications.

On a private PipeWire (pipewire, WirePlumber and pipewire-pulse) or PulseAudio server, three test
players play tones of their own pitch as three applications (on PipeWire one of them native). The
headless mixer turns the first down to half, mutes the second and leaves the third alone. Then,
twice, the whole server is killed and started again, and the players start again as applications
do when their server comes back. After each restart it checks, and exits 1 when one fails:
  - within 3 s of the server answering, the mixer lists the same applications and devices and
    the saved levels are back at the device (-6 dB, silence, 0 dB);
  - what the mixer has on the server is what it had before the restart: nothing of the old run's
    stays behind and nothing is doubled;
and at the end, once the mixer has quit, nothing of it is left on the server.

usage: scripts/server-restart.py [--server pipewire|pulse] [--runner PATH] [--players DIR]
Talks only to the private server; ends only the processes it started.
"""
import argparse
import atexit
import os
import shutil
import signal
import subprocess
import sys
import time

from soundlab import ROOT, HeadlessMixer, PrivateServer, tone_levels

parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
parser.add_argument('--server', choices=['pipewire', 'pulse'], default='pipewire')
parser.add_argument('--runner', help='the headless mixer (default: the release build, else the dev build)')
parser.add_argument('--players', help='the folder of the test players (default: the asan, else the dev build)')
args = parser.parse_args()


def first_existing(candidates):
    return next((c for c in candidates if os.path.exists(c)), None)


runner_path = args.runner or first_existing(
    [os.path.join(ROOT, f'build/{p}/tools/quonmixer-headless') for p in ('release', 'dev', 'asan')])
players_dir = args.players or first_existing(
    [os.path.join(ROOT, f'build/{p}/tests') for p in ('asan', 'dev')
     if os.path.exists(os.path.join(ROOT, f'build/{p}/tests/quon-pulse-test-player'))])
if runner_path is None or players_dir is None:
    print('server-restart: build the release (or dev) preset and the test players first', file=sys.stderr)
    sys.exit(2)

# (application, pitch, expected level in dB against the player alone, the mixer's command)
APPS = [('restart-half', 440, -6.0, 'volume restart-half 0.5'),
        ('restart-muted', 660, None, 'mute restart-muted'),
        ('restart-alone', 880, 0.0, None)]
runner_path, players_dir = os.path.abspath(runner_path), os.path.abspath(players_dir)
server = PrivateServer(args.server, f'quon-restart-{args.server}-')
players = []
failures = []


def start_players():
    for index, (app, pitch, _, _) in enumerate(APPS):
        env = dict(server.env)
        if args.server == 'pipewire' and index == 0:
            argv = [os.path.join(players_dir, 'quon-pw-test-player'), str(pitch), '0.1', 'tone', app]
        else:
            argv = [os.path.join(players_dir, 'quon-pulse-test-player'), str(pitch), '0.1']
            env['QUON_PLAYER_APP'] = app
        players.append(subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))


def end_players():
    for player in players:
        if player.poll() is None:
            os.kill(player.pid, signal.SIGKILL)
        player.wait()
    players.clear()


def as_expected(levels, base):
    """The pitches whose level is off, as text; empty when all are where the settings put them."""
    off = []
    for app, pitch, expected, _ in APPS:
        relative = levels[pitch] - base[pitch]
        if expected is None:
            if relative > -40:
                off.append(f'{app} {relative:+.1f} dB (muted)')
        elif abs(relative - expected) > 1.0:
            off.append(f'{app} {relative:+.1f} dB (expected {expected:+.1f})')
    return off


def what_the_mixer_shows(mixer):
    mixer.command('channels')
    mixer.command('devices')
    time.sleep(0.3)
    text = open(mixer.log_path, errors='replace').read()
    listing = HeadlessMixer.last_listing(text) or []
    devices = text[text.rfind('devices ('):].split('\n\n')[0] if 'devices (' in text else ''
    return sorted(cid for _, cid, _ in listing), 'Speakers' in devices


def ours():
    return sorted(server.ours_left())


# Whatever ends the script (an error in it included), the processes it started end with it.
atexit.register(lambda: (end_players(), mixer is not None and mixer.kill(), server.stop()))
mixer = None
if not server.start():
    print('server-restart: the server did not come up; see', server.dir + '/daemons.log')
    sys.exit(2)
start_players()
time.sleep(3)
frequencies = [pitch for _, pitch, _, _ in APPS]
base = {f: max(r[f] for r in (tone_levels(server, frequencies) for _ in range(2))) for f in frequencies}
mixer = HeadlessMixer(server, runner_path)
time.sleep(3)
for _, _, _, command in APPS:
    if command:
        mixer.command(command)
deadline = time.monotonic() + 10
while True:
    before_channels, before_speakers = what_the_mixer_shows(mixer)
    off = as_expected(tone_levels(server, frequencies), base)
    before_ours = ours()
    if (not off and before_ours) or time.monotonic() > deadline:
        break
failures += [f'before any restart: {o}' for o in off]
if not before_ours:
    failures.append('before any restart: the mixer has nothing on the server while it processes')
print(f'{args.server}: the mixer shows {before_channels}; of its own on the server: {len(before_ours)} objects')

for restart in (1, 2):
    server.stop()
    end_players()
    time.sleep(1)
    if not server.start():
        failures.append(f'restart {restart}: the server did not come up again')
        break
    answered = time.monotonic()
    start_players()
    recovered = None
    last_off = []
    while time.monotonic() - answered < 8.0:
        channels, speakers = what_the_mixer_shows(mixer)
        if all(app in channels for app, _, _, _ in APPS) and speakers:
            last_off = as_expected(tone_levels(server, frequencies, seconds=0.5), base)
            if not last_off:
                recovered = time.monotonic() - answered
                break
    if not mixer.alive():
        failures.append(f'restart {restart}: the mixer ended (exit {mixer.process.returncode})')
        break
    if recovered is None:
        failures.append(f'restart {restart}: not back after 8 s: shows {channels}, '
                        f'{"with" if speakers else "without"} Speakers; {"; ".join(last_off)}')
    elif recovered > 3.0:
        failures.append(f'restart {restart}: back only after {recovered:.1f} s')
    time.sleep(1)
    after_ours = ours()
    if len(after_ours) != len(before_ours):
        failures.append(f'restart {restart}: {len(after_ours)} objects of the mixer on the server, '
                        f'{len(before_ours)} before: {after_ours}')
    print(f'restart {restart}: ' + (f'channels, devices and levels back {recovered:.1f} s after the server answered'
                                    if recovered is not None else 'not back'))

status = mixer.quit()
if status != 0:
    failures.append(f'the mixer quit with status {status}')
time.sleep(1.5)
left = ours()
failures += [f'left after the mixer quit: {o}' for o in left]
end_players()
server.stop()
if failures:
    print('FAILED (folder kept: ' + server.dir + '):\n  ' + '\n  '.join(failures))
    sys.exit(1)
shutil.rmtree(server.dir, ignore_errors=True)
print(f'{args.server}: passed; nothing of the mixer left on the server')
