# SPDX-License-Identifier: MIT
# The two commands of the README: `make run` and `make test`. Each installs what it needs
# (Debian packages, when run as root), configures and builds with CMake, and runs.

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_ARM  ?= build-arm
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages the build, the tests, the simulator and the cross-build need.
PACKAGES := cmake make g++ pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
            libzydis-dev valgrind clang-format clang-tidy util-linux file \
            g++-arm-linux-gnueabi qemu-user-static sigrok-cli man-db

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
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=ON -DSORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure --timeout 300 -j $(JOBS)

# Cross-build for the board (32-bit ARMv6, armel) and its tests under user-mode QEMU. The simulator
# is x86-64 only, so the tests that need it are left out; the rest runs emulated.
ARM_TOOLCHAIN := $(CURDIR)/cmake/arm-linux-gnueabi.cmake

test-arm: deps
	cmake -S . -B $(BUILD_ARM) -DCMAKE_TOOLCHAIN_FILE=$(ARM_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSORVEL_BUILD_SIM=OFF -DSORVEL_BUILD_BENCH=OFF -DSORVEL_BUILD_EXAMPLES=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_ARM) -j $(JOBS)
	@file -L $(BUILD_ARM)/libsorvel.so $(BUILD_ARM)/sorvel-test
	@for f in $(BUILD_ARM)/libsorvel.so $(BUILD_ARM)/sorvel-test; do \
	  file -L $$f | grep -q 'ELF 32-bit LSB .* ARM, EABI5' || { echo "$$f is no 32-bit ARM EABI5 binary"; exit 1; }; \
	done
	ctest --test-dir $(BUILD_ARM) --output-on-failure --timeout 300 -j $(JOBS)

# Formatting of every source file, then clang-tidy over the library and the test program with the
# compile commands of $(BUILD) (configured, not built: the library's sources need no generated files).
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
CLANG_TIDY   ?= $(shell command -v clang-tidy-14 || command -v clang-tidy)
LINT_DIRS    := src sim tests examples bench cli

lint: deps
	@test -f $(BUILD)/compile_commands.json || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@status=0; \
	files=$$(find $(LINT_DIRS) -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' \) | sort); \
	echo "+ $(CLANG_FORMAT) --dry-run --Werror ($$(echo $$files | wc -w) files in $(LINT_DIRS))"; \
	if ! out=$$($(CLANG_FORMAT) --dry-run --Werror $$files 2>&1); then \
	  bad=$$(echo "$$out" | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u); \
	  if [ -n "$$bad" ]; then \
	    echo "Not formatted (clang-format -i FILE; see the differences with clang-format FILE | diff FILE -):"; \
	    for f in $$bad; do echo "  $$f"; done; \
	  else echo "$$out"; fi; \
	  status=1; \
	fi; \
	echo "+ $(CLANG_TIDY) --quiet -p $(BUILD) src/sorvel.cpp src/test.cpp"; \
	$(CLANG_TIDY) --quiet -p $(BUILD) src/sorvel.cpp src/test.cpp || status=1; \
	exit $$status

bench: build
	@for b in $(BUILD)/bench/bench-*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true
	@echo "== bench/callgrind.sh $(BUILD)"; bench/callgrind.sh $(BUILD)
	@echo "== bench/callgrind_gpio.sh $(BUILD)"; bench/callgrind_gpio.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_ARM)
