# The two commands of the README: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps service-deps build run install package test unit e2e bench fuzz clean format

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

test: build
	bash scripts/check-format.sh
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L unit

e2e: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L e2e

bench: build
	@bash scripts/install-deps.sh --bench
	bash bench/run.sh

FUZZ_SECONDS ?= 20
fuzz:
	@bash scripts/install-deps.sh --fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DBUGDROP_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files -z '*.cc' '*.h' '*.c' | xargs -0 -r clang-format -i

clean:
	rm -rf $(BUILD)
