#!/usr/bin/env python3
"""The mixer under an hour (or two minutes) of real churn on a private sound server.

Starts a private PipeWire (with WirePlumber and pipewire-pulse) or PulseAudio server and the
headless mixer, then keeps 30 slots of test players busy: each slot starts a player (native
PipeWire or libpulse, among twelve applications, so several players often declare the same one;
four of them have a desktop entry), lets it play 1-5 s, ends it and starts the next. Meanwhile
the mixer changes the volume, mute, balance, equaliser and route of the applications it processes
(a third of them) ten times a second, a second sink appears and goes every 30 s, the default
output flips every 20 s and the popover opens and closes every 10 s (meters start and stop).

It checks, and exits 1 when one fails:
  - every player's stream kept being pulled by the server all along (each counts its buffers; a
    gap of more than 2 s while it plays is a stall);
  - the mixer neither crashed nor printed a sanitizer report, and quit cleanly;
  - its resident memory grew by at most 2 MB from the end of the warm-up to the end (the medians
    of the first and last three samples after it);
  - once every player has ended and the mixer has quit, the server's nodes, links, modules,
    metadata entries and stored stream entries are what they were before the mixer started.
It prints the memory, the CPU the mixer used and the counts of everything it did.

usage: scripts/soak.py [--server pipewire|pulse] [--minutes M] [--runner PATH] [--players DIR]
Talks only to the private server; ends only the processes it started.
"""
import argparse
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

from soundlab import ROOT, HeadlessMixer, PrivateServer, built_programs

parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
parser.add_argument('--server', choices=['pipewire', 'pulse'], default='pipewire')
parser.add_argument('--minutes', type=float, default=60.0)
parser.add_argument('--runner', help='the headless mixer (default: the release build, else the dev build)')
parser.add_argument('--players', help='the folder of the test players (default: the release build, else the asan or dev build)')
parser.add_argument('--seed', type=int, default=None)
args = parser.parse_args()


runner_path, players_dir = built_programs('soak', args.runner, args.players)
pw_player = os.path.join(players_dir, 'quon-pw-test-player')
pulse_player = os.path.join(players_dir, 'quon-pulse-test-player')
seed = args.seed if args.seed is not None else int(time.time())
random.seed(seed)

SLOTS = 30
APPS = [f'soak-app-{i}' for i in range(12)]
WITH_DESKTOP_ENTRY = set(APPS[:4])
PROCESSED = set(APPS[::3])          # four of twelve: a third of the players on average
duration = args.minutes * 60
# Until the mixer has seen every application, device and route change once, its tables still grow;
# a short run waits half its length, a long one a tenth (at most 2 minutes).
warm_up = duration / 2 if duration < 600 else min(120.0, duration / 10)

server = PrivateServer(args.server, f'quon-soak-{args.server}-')
D = server.dir
failures = []
closing = []

if not server.start():
    print('soak: the server did not come up; see', D + '/daemons.log')
    sys.exit(2)

applications = os.path.join(D, 'data', 'applications')
os.makedirs(applications)
for app in WITH_DESKTOP_ENTRY:
    with open(os.path.join(applications, app + '.desktop'), 'w') as entry:
        entry.write(f'[Desktop Entry]\nType=Application\nName={app.replace("-", " ").title()}\n'
                    f'Exec={app}\nIcon=audio-x-generic\n')

counters = os.path.join(D, 'counters')
os.makedirs(counters)


class Player:
    """One slot's current test player: which application it declares, when it ends, and its
    buffer counter with the last time the counter moved."""
    serial = 0

    def __init__(self, now):
        Player.serial += 1
        self.app = random.choice(APPS)
        self.native = args.server == 'pipewire' and random.random() < 0.5
        self.counter = os.path.join(counters, str(Player.serial))
        env = dict(server.env, QUON_PLAYER_COUNTER=self.counter)
        if self.native:
            argv = [pw_player, str(random.randint(200, 2000)), '0.05', 'tone', self.app]
        else:
            argv = [pulse_player, str(random.randint(200, 2000)), '0.05']
            env['QUON_PLAYER_APP'] = self.app
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        server.track(self.process)
        self.started = now
        self.ends = now + random.uniform(1.0, 5.0)
        self.count = 0
        self.moved = now
        self.longest_gap = 0.0
        self.first_buffer = None

    def kind(self):
        return ('pipewire' if self.native else 'pulse') + (', processed' if self.app in PROCESSED else '')

    def read_counter(self):
        try:
            with open(self.counter, 'rb') as f:
                return int.from_bytes(f.read(8).ljust(8, b'\0'), 'little')
        except OSError:
            return 0

    def check(self, now):
        count = self.read_counter()
        if count != self.count:
            if self.count == 0:
                self.first_buffer = now
            self.count, self.moved = count, now
        # The first buffer comes once the stream is linked; from then on it must keep coming.
        if self.count > 0:
            self.longest_gap = max(self.longest_gap, now - self.moved)
        return self.process.poll() is None

    def end(self):
        """Closes the player's input (it ends at end of input) without waiting for it."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.closed = time.monotonic()
        closing.append(self)

    def reap(self, wait=False):
        """True once the player has exited; one that ignores its closed input for 5 s is killed."""
        if self.process.poll() is None:
            if not wait and time.monotonic() - self.closed < 5.0:
                return False
            try:
                self.process.wait(0 if not wait else max(0.0, 5.0 - (time.monotonic() - self.closed)))
            except subprocess.TimeoutExpired:
                failures.append(f'a player of {self.app} did not end within 5 s of its input closing')
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        server.forget(self.process)
        try:
            os.unlink(self.counter)
        except OSError:
            pass
        return True


class Runner(HeadlessMixer):
    """The mixer with the channel ids of the last list it printed."""

    def __init__(self):
        super().__init__(server, runner_path)
        self.channels = []

    def refresh_channels(self):
        """Reads the last channel list the mixer printed, then asks for the next one."""
        text = self.read_new()
        listing = self.last_listing(text)
        if listing is not None:
            self.channels = [(name, cid) for name, cid, _ in listing]
        self.command('channels')
        return text


def pre_roll():
    """What the churn itself leaves on the server without a mixer (the session manager stores the
    second sink's volume and the players' role), so that the reference holds it too."""
    module = server.shell('pactl load-module module-null-sink sink_name=second '
                          'sink_properties=device.description=Second').strip()
    pre = [Player(time.monotonic()) for _ in range(4)]
    time.sleep(2)
    for player in pre:
        player.end()
    for player in pre:
        player.reap(wait=True)
    closing.clear()
    server.shell(f'pactl unload-module {module}')
    # WirePlumber writes its state a moment later: the reference is read once it has.
    time.sleep(3)
    return server.objects()


before = pre_roll()
SANITIZER = re.compile(r'ERROR: (Address|Leak|Thread|Memory)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer')

runner = Runner()
start = time.monotonic()
slots = [None] * SLOTS
next_start = [start + random.uniform(0, 3) for _ in range(SLOTS)]
stats = {'players': 0, 'commands': 0, 'sink changes': 0, 'default flips': 0, 'popover toggles': 0}
longest_gap = (0.0, '')
first_buffer = 0.0
unlinked = 0
second_sink = None
popover_open = False
last_sink = last_flip = last_popover = last_listing = start
rss_warm = None
cpu_warm = 0.0
warm_at = start + warm_up
# Resident memory every minute (every 10 s in short runs), so that a slope shows apart from noise.
sample_every = 60.0 if duration >= 600 else 10.0
next_sample = start + sample_every
samples = []
output = ''
print(f'soak: {args.server}, {args.minutes:g} min, seed {seed}, runner {os.path.relpath(runner_path, ROOT)}',
      flush=True)

while True:
    now = time.monotonic()
    if now - start >= duration or runner.process.poll() is not None:
        break
    for i in range(SLOTS):
        player = slots[i]
        if player is not None:
            alive = player.check(now)
            if not alive or now >= player.ends:
                if player.longest_gap > 2.0:
                    failures.append(f'{player.app} ({player.kind()}) stalled for '
                                    f'{player.longest_gap:.1f} s')
                if player.longest_gap > longest_gap[0]:
                    longest_gap = (player.longest_gap, f'{player.app}, {player.kind()}, at '
                                   f'{player.started - start:.0f} s')
                if not alive:
                    failures.append(f'a player of {player.app} ended by itself (exit {player.process.returncode})')
                # On a busy machine a client can take a second or two to be linked; one that played
                # for 4 s without ever being asked for audio was left out of the graph.
                if player.count == 0 and now - player.started >= 4.0:
                    failures.append(f'a player of {player.app} ({player.kind()}) was never asked for audio '
                                    f'in {now - player.started:.1f} s')
                if player.count > 0:
                    first_buffer = max(first_buffer, player.first_buffer - player.started)
                else:
                    unlinked += 1
                player.end()
                slots[i] = None
                next_start[i] = now + random.uniform(0.0, 1.0)
        elif now >= next_start[i]:
            slots[i] = Player(now)
            stats['players'] += 1

    closing[:] = [p for p in closing if not p.reap()]

    if now - last_listing >= 1.0:
        output += runner.refresh_channels()
        last_listing = now
        if SANITIZER.search(output):
            failures.append('the mixer printed a sanitizer report (see runner.out)')
            break
        output = output[-4096:]

    # A channel's id is the application id the players declare.
    processed = [cid for _, cid in runner.channels if cid in PROCESSED]
    if processed:
        target = random.choice(processed)
        choice = random.random()
        if choice < 0.4:
            runner.command(f'volume {target} {random.uniform(0.1, 1.5):.2f}')
        elif choice < 0.55:
            runner.command(f'mute {target}')
        elif choice < 0.75:
            runner.command(f'pan {target} {random.uniform(-1, 1):.2f}')
        elif choice < 0.9:
            runner.command(f'eq {target} {random.choice(["bassBoost", "vocalClarity", "lateNight", "flat", "global", "bypass"])}')
        else:
            devices = ['default', 'Speakers'] + (['Second'] if second_sink is not None else [])
            runner.command(f'route {target} {random.choice(devices)}')
        stats['commands'] += 1

    if now - last_sink >= 30.0:
        if second_sink is None:
            second_sink = server.shell('pactl load-module module-null-sink sink_name=second '
                                       'sink_properties=device.description=Second').strip()
        else:
            server.shell(f'pactl unload-module {second_sink}')
            second_sink = None
        stats['sink changes'] += 1
        last_sink = now
    if now - last_flip >= 20.0:
        target = 'second' if second_sink is not None and random.random() < 0.5 else 'speakers'
        server.shell(f'pactl set-default-sink {target}')
        stats['default flips'] += 1
        last_flip = now
    if now - last_popover >= 10.0:
        popover_open = not popover_open
        runner.command('popover ' + ('open' if popover_open else 'close'))
        stats['popover toggles'] += 1
        last_popover = now
    if now >= next_sample:
        samples.append((now, runner.resident_kb() / 1024))
        next_sample += sample_every
    if rss_warm is None and now >= warm_at:
        rss_warm, cpu_warm = runner.resident_kb(), runner.cpu_seconds()
        print(f'soak: warmed up after {warm_up:.0f} s: {rss_warm / 1024:.1f} MB resident', flush=True)
    time.sleep(0.1)

elapsed = time.monotonic() - start
crashed = runner.process.poll() is not None
rss_end, cpu_end = runner.resident_kb(), runner.cpu_seconds()
for i, player in enumerate(slots):
    if player is not None:
        player.check(time.monotonic())
        if player.longest_gap > 2.0:
            failures.append(f'{player.app} stalled for {player.longest_gap:.1f} s')
        player.end()
for player in closing:
    player.reap(wait=True)
if crashed:
    # First in the list: the players' complaints after a crash are its consequences.
    failures.insert(0, f'the mixer ended by itself (exit status {runner.process.returncode}; a negative one is '
                       f'the signal) after {elapsed:.0f} s')
else:
    status = runner.quit()
    if status is None:
        failures.append('the mixer did not quit within 15 s')
    elif status != 0:
        failures.append(f'the mixer quit with status {status}')
if SANITIZER.search(open(runner.log_path, errors='replace').read()):
    failures.append('the mixer printed a sanitizer report (see runner.out)')
if second_sink is not None:
    server.shell(f'pactl unload-module {second_sink}')
server.shell('pactl set-default-sink speakers')
time.sleep(2)


def settled_difference():
    # Objects of ended players and of the unloaded sink go as the server catches up: the
    # difference is read a few times before it counts.
    for _ in range(10):
        after = server.objects()
        added, removed = sorted(after - before), sorted(before - after)
        if not added and not removed:
            break
        time.sleep(0.5)
    # Players are applications of their own: what the server keeps for them is not the mixer's.
    added = [o for o in added if not any(app in o for app in APPS)]
    return added, removed


added, removed = settled_difference()
failures[1 if crashed else 0:0] = [f'left on the server: {o}' for o in added] + [f'gone from the server: {o}' for o in removed]
# Growth after the warm-up: the median of the last three samples against that of the first three.
# Single readings swing by a megabyte or two as the allocator takes and gives back memory for the
# players' threads; a leak moves the medians, a swing does not.
after_warm_up = [mb for t, mb in samples if t >= warm_at]
if len(after_warm_up) >= 6:
    growth_mb = statistics.median(after_warm_up[-3:]) - statistics.median(after_warm_up[:3])
elif rss_warm is not None:
    growth_mb = (rss_end - rss_warm) / 1024
else:
    growth_mb = None
# A sanitizer build keeps freed memory in quarantine (up to 256 MB), so its resident memory climbs
# to that plateau whatever the mixer does: reported, not judged.
with open(runner_path, 'rb') as program:
    sanitized = b'__asan_init' in program.read()
if growth_mb is not None and not sanitized and growth_mb > 2.0:
    failures.insert(0, f'resident memory grew by {growth_mb:.1f} MB after the warm-up')

print(f'\nsoak: {args.server}, {elapsed / 60:.1f} min')
print('  ' + ', '.join(f'{k} {v}' for k, v in stats.items()))
if rss_warm is not None:
    print(f'  resident memory: {rss_warm / 1024:.1f} MB after the warm-up, {rss_end / 1024:.1f} MB at the end '
          f'({(rss_end - rss_warm) / 1024:+.2f} MB)'
          + (f'; growth by the medians of three samples {growth_mb:+.2f} MB' if len(after_warm_up) >= 6 else ''))
print(f'  resident memory every {sample_every:.0f} s (MB): ' + ' '.join(f'{mb:.1f}' for _, mb in samples))
if sanitized:
    print('  (memory not judged: an AddressSanitizer build holds freed memory in quarantine)')
print(f'  mixer CPU: {100 * cpu_end / max(elapsed, 1):.1f} % of a core over the run'
      + (f', {100 * (cpu_end - cpu_warm) / max(elapsed - warm_up, 1):.1f} % after the warm-up' if rss_warm else ''))
print(f'  longest gap in a player\'s buffers: {longest_gap[0]:.2f} s ({longest_gap[1]}); slowest first buffer {first_buffer:.2f} s; '
      f'{unlinked} players ended before their first buffer')
print(f'  server objects after the mixer quit: {len(added)} added, {len(removed)} gone')
server.end_all()
if failures:
    print('\nFAILED (folder kept: ' + D + '):\n  ' + '\n  '.join(failures[:40])
          + (f'\n  … and {len(failures) - 40} more' if len(failures) > 40 else ''))
    sys.exit(1)
shutil.rmtree(D, ignore_errors=True)
print('soak: passed')
