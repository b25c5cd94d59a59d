# The two commands of the README: `make run` and `make test`. Each installs what it needs
# (Debian packages, when run as root), configures and builds with CMake, and runs.

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_ARM  ?= build-arm
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages the build, the tests, the simulator and the cross-build need.
PACKAGES := cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
            libzydis-dev valgrind clang-format clang-tidy util-linux \
            g++-arm-linux-gnueabi qemu-user-static

.PHONY: all deps configure build run test test-asan test-arm lint bench clean

all: build

deps:
	@missing=""; \
	for p in $(PACKAGES); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	  else \
	    echo "Missing Debian packages (run as root to install them):$$missing"; \
	  fi; \
	fi

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs the test program; on a PC it runs under the simulated SoC.
run: build
	@if [ -x $(BUILD)/sim/sorvel-sim ]; then \
	  echo "+ $(BUILD)/sim/sorvel-sim $(BUILD)/sorvel-test"; \
	  $(BUILD)/sim/sorvel-sim $(BUILD)/sorvel-test; status=$$?; \
	else \
	  echo "+ $(BUILD)/sorvel-test"; \
	  $(BUILD)/sorvel-test; status=$$?; \
	fi; \
	echo "sorvel-test exit status: $$status"; exit $$status

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=ON -DSORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench-*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_ARM)
