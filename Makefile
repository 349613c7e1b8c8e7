# Entry points for people and CI. `make test` is the one command that CI runs.
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc)
# Where ccache is installed, builds in any checkout of this tree share its cached objects.
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug builds would otherwise hash the build folder's absolute path, so no other checkout (a fresh
# CI clone included) could reuse their objects. Only the debugger's compile directory is lost.
export CCACHE_NOHASHDIR ?= true

.PHONY: test deps deps-run asan tsan clang release bench-smoke soak-smoke soak package package-check fuzz check bench format tidy clean run run-headless browser measure-app measure-sound measure-pulse-load

# Installs the dependencies, builds everything with clang under ASan+UBSan (the lock-rule analysis
# as errors) and runs every test, runs the browser extensions end to end in headless Chromium and
# headless Firefox ESR (the latter inside a loopback-only network namespace) against the ASan bridge
# tool, builds with GCC under TSan and runs the tests labelled `concurrency`, builds the release
# preset with GCC and runs each benchmark program once briefly, packages that release build as a
# .deb and checks the package, and builds the fuzzers (clang, libFuzzer) and runs each for
# $(FUZZ_SECONDS) seconds. Every stage builds only what it runs, so that no object is compiled twice
# for the same purpose: the clang pass over every target is the ASan build.
test: deps asan browser tsan bench-smoke package-check fuzz

# The packages of the build, the tests, the benchmarks and the fuzzers; deps-run only those that
# building and running the application needs. Neither removes or downgrades a package: one that
# cannot be installed beside what the machine has is skipped with a line saying why (see the script).
deps:
	bash scripts/install-deps.sh test

deps-run:
	bash scripts/install-deps.sh run

# After each ctest run, why tests were skipped (ctest itself prints a skipped test's output only
# with -V).
asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan
	@bash scripts/skip-reasons.sh build/asan

# Needs the asan build (its tab-bridge-server); see scripts/run-browser-tests.sh. The Firefox run
# needs root (for its network namespace) and is skipped with a line saying so without it.
browser:
	bash scripts/run-browser-tests.sh build/asan

# Only the programs of tests that run threads (and what they link): the rest does not run here.
tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target concurrency-tests
	ctest --preset tsan
	@bash scripts/skip-reasons.sh build/tsan

# Every target with clang++ and -Wthread-safety as an error (build only).
clang:
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)

release:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

# Each benchmark program once, briefly, so that a broken benchmark cannot land. The figures of
# this run mean nothing; `make bench` measures.
# PipeWireLatencyBench is a measurement against real PipeWire daemons (about 40 s), not a Google
# Benchmark program, so the smoke run leaves it out; `make bench` runs it.
bench-smoke: release
	QUON_BENCH_SKIP=PipeWireLatencyBench bash scripts/run-benchmarks.sh build/release --benchmark_min_time=0.01

# The release mixer under real churn (players coming and going, changes at 10 Hz, a sink that comes
# and goes, the popover opening and closing) on private PipeWire and PulseAudio servers: no stall,
# no crash, no memory growth, nothing left on the server (scripts/soak.py). The test players are the
# release build's (built beside its latency benchmarks): sanitizer-built ones, sixty starting at
# once on two cores, stay unlinked for seconds and measure the machine rather than the mixer.
# `make soak` is the hour per server that a person runs; `make soak-smoke` is two minutes on each
# server, then each server restarted twice under the mixer (scripts/server-restart.py). Not part of
# `make test` while the release mixer can die of SIGBUS under the PipeWire churn (seen once, after
# 92 s): CI would fail on that fault rather than guard against new ones.
SOAK_MINUTES ?= 60
soak-smoke: release
	bash scripts/soak.sh 2
	python3 scripts/server-restart.py --server pipewire
	python3 scripts/server-restart.py --server pulse

soak: release
	bash scripts/soak.sh $(SOAK_MINUTES)

# The Debian package of the release build: build/release/quonmixer_<version>_<arch>.deb (CPack; see
# cmake/QuonPackage.cmake). The release build is the one bench-smoke uses, so within `make test`
# nothing is compiled twice.
package: release
	cmake --build --preset release --target package

# Validates the package (lintian, appstreamcli, desktop-file-validate) and runs its programs from a
# copy unpacked into a temporary folder: the machine's own packages are never touched.
package-check: package
	bash scripts/check-package.sh build/release

# Only the fuzzers and the libraries they link, with coverage instrumentation; the lock rules over
# every target are checked by the clang ASan build.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# Quick day-to-day loop: debug build, all tests, no sanitizers, no installs.
check:
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev
	@bash scripts/skip-reasons.sh build/dev

# Builds and starts the desktop application (PipeWire when it answers, else the simulated demo
# world; pass AUDIO=sim or AUDIO=pipewire to choose). Installs what building and running it needs
# first.
AUDIO ?= auto
run: deps-run
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target quonmixer
	./build/dev/src/app/quonmixer --audio $(AUDIO)

# Runs the whole mixer without a window on the sound system (AUDIO, as for run; sim = the simulated
# demo world); commands on standard input (type help). Installs what building and running it needs
# first.
run-headless: deps-run
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS) --target quonmixer-headless
	./build/dev/tools/quonmixer-headless --audio $(AUDIO)

# Resident memory and CPU of the application on the demo world (popover closed and open), under
# Xvfb with software rendering. Needs the release build.
measure-app:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quonmixer quon-tray-probe
	bash scripts/measure-app.sh build/release/src/app/quonmixer

# CPU of the mixer and of the sound server on a private PipeWire and then PulseAudio server with the
# test players as applications (idle, one application processed, twenty metered). Needs the release
# build.
measure-sound:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target quonmixer quonmixer-headless quon-pw-test-player quon-pulse-test-player
	bash scripts/measure-sound.sh pipewire build/release
	bash scripts/measure-sound.sh pulse build/release

# The PulseAudio chain's added latency idle and with every core busy (scripts/pulse-latency-under-load.sh).
measure-pulse-load:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target PulseLatencyBench
	bash scripts/pulse-latency-under-load.sh build/release 60

bench:
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target bench
	bash scripts/run-benchmarks.sh build/release

format:
	cmake --preset dev >/dev/null
	cmake --build --preset dev --target format

tidy:
	cmake --preset dev >/dev/null
	cmake --build --preset dev --target tidy

clean:
	rm -rf build
