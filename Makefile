# The commands of the README: `make run`, `make check` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps service-deps build run install package check test asan-build asan tsan fuzz-smoke unit e2e bench fuzz clean format

deps:
	@bash scripts/install-deps.sh

# What building the service alone needs; the test suite's programs are left for make test.
service-deps:
	@bash scripts/install-deps.sh --build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# make run PORT=9200 CONFIG=my.yaml LISTEN=0.0.0.0:9110; loopback unless LISTEN says
# otherwise, since the sample configuration's listing is open to whoever can connect.
PORT ?= 9110
LISTEN ?= localhost:$(PORT)
CONFIG ?= bugdrop.sample.yaml

# Only the service itself: the test targets are built by make test.
run: service-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bugdrop
	mkdir -p var
	cd var && $(abspath $(BUILD))/bugdrop -config $(abspath $(CONFIG)) -listen $(LISTEN)

# make install [PREFIX=/usr/local] [DESTDIR=...]: the binary, the unit file, the
# documentation, and /etc/bugdrop/bugdrop.yaml unless one is there already.
PREFIX ?= /usr/local
install: service-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bugdrop
	cmake --install $(BUILD) --prefix $(PREFIX)

# build/bugdrop_VERSION_ARCH.deb
package: service-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target bugdrop
	cd $(BUILD) && cpack -G DEB

# make check: the quick round before landing (format, plain build, unit tests, corpus
# replays, e2e). make test: the whole proof that CI runs, check and then the same
# tests under sanitizers and a short run of every fuzz target.
check: build
	bash scripts/check-format.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test: check asan tsan fuzz-smoke

# clang 16 with AddressSanitizer and UndefinedBehaviorSanitizer; the same build holds
# the libFuzzer targets. Unit tests, corpus replays and the e2e files labelled sanitize.
ASAN_BUILD ?= build-asan
$(ASAN_BUILD)/build.ninja:
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(ASAN_BUILD) -G Ninja -DBUGDROP_FUZZ=ON

asan-build: deps
	@bash scripts/install-deps.sh --fuzz
	$(MAKE) --no-print-directory $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

asan: asan-build
	JOBS=$(JOBS) bash scripts/sanitized-ctest.sh $(ASAN_BUILD) -L '^(unit|sanitize)$$'

# gcc with ThreadSanitizer: unit tests, corpus replays and the e2e concurrency slice.
# Left out: the gzip reader's differential test. It runs on one thread, so the race
# detector has nothing to look at, and its hundreds of thousands of one-byte reads
# spend minutes on two cores in the detector's checks of memory copies, against a
# second or two in the plain and ASan runs, which cover it.
TSAN_BUILD ?= build-tsan
TSAN_SKIP ?= ^gzipReader\.ReadsEveryStreamAsZlibDoes$$
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DBUGDROP_SANITIZE=thread

tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	JOBS=$(JOBS) bash scripts/sanitized-ctest.sh $(TSAN_BUILD) -L '^(unit|concurrency)$$' -E '$(TSAN_SKIP)'

# Every libFuzzer target from its seed corpus for FUZZ_SMOKE_SECONDS (make test) or
# FUZZ_SECONDS (make fuzz) each.
FUZZ_SMOKE_SECONDS ?= 8
fuzz-smoke: asan-build
	bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

e2e: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L e2e

bench: build
	@bash scripts/install-deps.sh --bench
	bash bench/run.sh

FUZZ_SECONDS ?= 20
fuzz: asan-build
	bash fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS)

format:
	git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
