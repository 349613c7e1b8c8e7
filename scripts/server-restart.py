#!/usr/bin/env python3
"""The mixer through restarts of the sound server while it processes applications.

On a private PipeWire (pipewire, WirePlumber and pipewire-pulse) or PulseAudio server, three test
players play tones of their own pitch as three applications (on PipeWire one of them native). The
headless mixer turns the first down to half, mutes the second and leaves the third alone. Then,
twice, the whole server is killed and started again, and the players start again as applications
do when their server comes back. After each restart it checks, and exits 1 when one fails:
  - within 3 s of the server answering, the mixer lists the same applications with their saved
    settings and the same devices, and has as many objects on the server as before the restart
    (nothing of the old run's stays behind, nothing is doubled);
  - then the levels at the device are the saved ones (-6 dB, silence, 0 dB);
and at the end, once the mixer has quit, nothing of it is left on the server.

usage: scripts/server-restart.py [--server pipewire|pulse] [--runner PATH] [--players DIR]
Talks only to the private server; ends only the processes it started.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from soundlab import HeadlessMixer, PrivateServer, built_programs, tone_levels

parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
parser.add_argument('--server', choices=['pipewire', 'pulse'], default='pipewire')
parser.add_argument('--runner', help='the headless mixer (default: the release build, else the dev build)')
parser.add_argument('--players', help='the folder of the test players (default: the release build, else the asan or dev build)')
args = parser.parse_args()


runner_path, players_dir = built_programs('server-restart', args.runner, args.players)

# (application, pitch, expected level in dB against the player alone, the mixer's command)
APPS = [('restart-half', 440, -6.0, 'volume restart-half 0.5'),
        ('restart-muted', 660, None, 'mute restart-muted'),
        ('restart-alone', 880, 0.0, None)]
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
        players.append(server.track(subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))


def end_players():
    for player in players:
        if player.poll() is None:
            os.kill(player.pid, signal.SIGKILL)
        player.wait()
        server.forget(player)
    players.clear()


def levels_off():
    """The pitches whose level is off, as text; empty when all are where the settings put them.
    Three recordings: in each, the processed pitches are read against the untouched one (a dropout
    of the recorder lowers all of them alike), and each pitch counts with its loudest reading (a
    dropout of one starved player, or of the chain while it settles, only lowers its own)."""
    alone = APPS[-1][1]
    readings = [tone_levels(server, frequencies) for _ in range(3)]
    relative = {}
    for app, pitch, _, _ in APPS:
        relative[app] = max(r[pitch] - base[pitch] - (0 if pitch == alone else r[alone] - base[alone])
                            for r in readings)
    if os.environ.get('QUON_RESTART_TRACE'):
        print('  levels against the players alone: ' + ', '.join(f'{a} {v:+.1f} dB' for a, v in relative.items()))
    off = []
    for app, pitch, expected, _ in APPS:
        if expected is None and relative[app] > -30:
            off.append(f'{app} {relative[app]:+.1f} dB (muted)')
        elif pitch == alone and relative[app] < -3.0:
            off.append(f'{app} {relative[app]:+.1f} dB (untouched)')
        elif expected is not None and pitch != alone and abs(relative[app] - expected) > 1.5:
            off.append(f'{app} {relative[app]:+.1f} dB (expected {expected:+.1f})')
    return off


def what_the_mixer_shows(mixer):
    """{channel id: the rest of its line} of the mixer's last channel list, and whether its last
    device list has the speakers."""
    mixer.command('channels')
    mixer.command('devices')
    time.sleep(0.2)
    text = open(mixer.log_path, errors='replace').read()
    listing = HeadlessMixer.last_listing(text) or []
    devices = text[text.rfind('devices ('):] if 'devices (' in text else ''
    return {cid: rest for _, cid, rest in listing}, '[speakers]' in devices


def settings_shown(channels):
    """Whether the list shows every application with its saved setting, processed where it must be."""
    half, muted, alone = (channels.get(app) for app, _, _, _ in APPS)
    return (half is not None and half.startswith('0.50') and 'tapped' in half
            and muted is not None and 'muted' in muted and alone is not None)


def ours():
    return sorted(server.ours_left())


if not server.start():
    print('server-restart: the server did not come up; see', server.dir + '/daemons.log')
    sys.exit(2)
start_players()
time.sleep(3)
frequencies = [pitch for _, pitch, _, _ in APPS]
# Before the mixer runs, each pitch's reference is its loudest of three recordings: a dropout of a
# starved player only lowers a reading.
readings = [tone_levels(server, frequencies) for _ in range(3)]
base = {f: max(r[f] for r in readings) for f in frequencies}
mixer = HeadlessMixer(server, runner_path)
time.sleep(3)
for _, _, _, command in APPS:
    if command:
        mixer.command(command)
deadline = time.monotonic() + 10
while not settings_shown(what_the_mixer_shows(mixer)[0]) and time.monotonic() < deadline:
    time.sleep(0.3)
time.sleep(1)
before_ours = ours()
off = levels_off()
failures += [f'before any restart: {o}' for o in off]
if not before_ours:
    failures.append('before any restart: the mixer has nothing on the server while it processes')
print(f'{args.server}: {len(before_ours)} objects of the mixer on the server while it processes; levels '
      + ('as set' if not off else 'off'))

for restart in (1, 2):
    server.stop()
    end_players()
    time.sleep(1)
    if not server.start():
        failures.append(f'restart {restart}: the server did not come up again')
        break
    answered = time.monotonic()
    start_players()
    # Back means: the same applications listed with their saved settings, the speakers listed, and
    # on the server as many objects of the mixer's as before the restart (the old run's are gone
    # with the old server; the new run's are all in place). The levels are read once it is back.
    recovered = None
    while time.monotonic() - answered < 8.0:
        channels, speakers = what_the_mixer_shows(mixer)
        if settings_shown(channels) and speakers and len(ours()) == len(before_ours):
            recovered = time.monotonic() - answered
            break
    if not mixer.alive():
        failures.append(f'restart {restart}: the mixer ended (exit {mixer.process.returncode})')
        break
    if recovered is None:
        failures.append(f'restart {restart}: not back after 8 s: the mixer shows {channels}, '
                        f'{"with" if speakers else "without"} the speakers; of its own on the server: {ours()}')
        continue
    if recovered > 3.0:
        failures.append(f'restart {restart}: back only after {recovered:.1f} s')
    # The levels once the processing has settled (a new chain learns its latency first).
    time.sleep(1.5)
    off = levels_off()
    failures += [f'restart {restart}: {o}' for o in off]
    print(f'restart {restart}: applications, settings and devices back {recovered:.1f} s after the server '
          f'answered; levels ' + ('as set' if not off else 'off: ' + '; '.join(off)))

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
