# Entry points for people and CI. `make test` is the one command that CI runs.
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)

.PHONY: test deps asan browser tsan fuzz check bench format tidy clean

# Installs the dependencies, builds everything under ASan+UBSan and runs every test, runs the
# browser extensions end to end in headless Chromium against the ASan bridge tool, runs the
# concurrency suites under TSan, and runs each fuzzer for $(FUZZ_SECONDS) seconds.
test: deps asan browser tsan fuzz

deps:
	bash scripts/install-deps.sh

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

# Needs the asan build (its tab-bridge-server); see scripts/run-browser-tests.sh.
browser:
	bash scripts/run-browser-tests.sh build/asan

tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) --target fuzzers
	bash scripts/run-fuzzers.sh build/fuzz $(FUZZ_SECONDS)

# Quick day-to-day loop: debug build, all tests, no sanitizers, no installs.
check:
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)
	ctest --preset dev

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
