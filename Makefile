# SPDX-License-Identifier: MIT
# The two commands of the README: `make run` and `make test`. Each installs what it needs
# (Debian packages, when run as root), configures and builds with CMake, and runs.

BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_TSAN ?= build-tsan
BUILD_ARM  ?= build-arm
BUILD_ARMHF ?= build-armhf
BUILD_ARM64 ?= build-arm64
BUILD_BOARDS ?= build-boards
BUILD_DEB  ?= build-deb
BUILD_DOCS ?= build-docs
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

# Debian packages, per target: each target installs only what it needs.
#   RUN:  the library, the test program and the simulator (make run)
#   TEST: everything the suites, the examples' checks, the benchmarks and the Python module build
#         with (make test)
#   ARM:  the armel cross-build and its emulator (make test-arm)
#   LINT: the formatter and clang-tidy (make lint; it configures the test build)
#   BENCH: the instruction counts (make bench); its toggle benchmark also runs the program on
#          QEMU's emulated raspi0 where qemu-system-arm and g++-arm-linux-gnueabi are installed
#          (bench/qemu_toggle.sh), and says so when it cannot
RUN_PACKAGES   := cmake make g++ libzydis-dev libpng-dev
TEST_PACKAGES  := $(RUN_PACKAGES) pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev \
                  util-linux file sigrok-cli man-db gpiod python3-libgpiod \
                  python3-dev python3-gpiozero python3-pytest python3-setuptools python3-pip \
                  i2c-tools python3-smbus2 python3-spidev
ARM_PACKAGES   := cmake make pkg-config googletest file g++-arm-linux-gnueabi qemu-user-static
LINT_PACKAGES  := $(TEST_PACKAGES) clang-format clang-tidy
BENCH_PACKAGES := $(TEST_PACKAGES) valgrind binutils
#   ARMHF: the Raspberry Pi OS cross-build and its emulator (make test-armhf), and util-linux's
#          unshare for the Python module's tests there and in test-arm64 (they run without /dev/mem)
#   DEB:  the packaging tools (make deb; it adds the build dependencies of debian/control)
#   DOCS: Doxygen, the browser for the screenshots and man (make docs)
ARMHF_PACKAGES := cmake make pkg-config googletest file g++-arm-linux-gnueabihf qemu-user-static util-linux
#   ARM64: the Raspberry Pi OS 64-bit cross-build and its emulator (make test-arm64)
#   BOARDS: the static programs for QEMU's emulated boards, the initramfs and QEMU 10 (make
#           test-boards; QEMU comes from bookworm-backports, see tests/boards/qemu-source.sh)
ARM64_PACKAGES := cmake make pkg-config googletest file g++-aarch64-linux-gnu qemu-user-static util-linux
BOARDS_PACKAGES := cmake make file cpio g++-arm-linux-gnueabi g++-arm-linux-gnueabihf g++-aarch64-linux-gnu
BOARDS_QEMU    := qemu-system-arm
DEB_PACKAGES   := dpkg-dev debhelper lintian git
#   DEB_CROSS: the cross-builds of the board's packages (make deb; Debian's multiarch armhf and arm64)
DEB_CROSS_ARCHES   := armhf arm64
DEB_CROSS_PACKAGES := elfutils file $(foreach a,$(DEB_CROSS_ARCHES),crossbuild-essential-$(a) libc6-dev:$(a) \
                      libstdc++6:$(a) libgcc-s1:$(a))
DOCS_PACKAGES  := doxygen chromium fonts-dejavu-core man-db groff-base python3 gcc g++
#   FUZZ: clang and its libFuzzer runtime (make fuzz)
FUZZ_PACKAGES  := cmake make clang libclang-rt-14-dev libzydis-dev libpng-dev
PACKAGES := $(sort $(TEST_PACKAGES) $(ARM_PACKAGES) $(LINT_PACKAGES) $(BENCH_PACKAGES) $(ARMHF_PACKAGES) \
                   $(ARM64_PACKAGES) $(BOARDS_PACKAGES) $(DEB_PACKAGES) $(DOCS_PACKAGES) $(FUZZ_PACKAGES))

# The options that decide what a build of $(BUILD) holds: `make run` builds only what it runs.
RUN_OPTIONS  := -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_EXAMPLES=OFF -DSORVEL_BUILD_BENCH=OFF -DSORVEL_BUILD_PYTHON=OFF
TEST_OPTIONS := -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_EXAMPLES=ON -DSORVEL_BUILD_BENCH=ON -DSORVEL_BUILD_PYTHON=ON

.PHONY: all deps run-deps test-deps configure build run test test-gpiozero2 test-builds test-asan test-tsan fuzz test-arm test-armhf \
        test-arm64 board-programs boards-setup test-boards deb deb-check docs lint bench clean

all: build

# apt-get waits up to APT_LOCK_WAIT seconds for a dpkg lock another apt or dpkg holds, instead of
# failing at once.
APT_LOCK_WAIT ?= 600
APT_GET := DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$(APT_LOCK_WAIT)

# $(call sorvel_arches,ARCHES): adds the Debian architectures of the list that are missing (as root;
# otherwise says which), for cross-built packages and the boards' kernels.
define sorvel_arches
missing=""; for a in $(1); do \
  dpkg --print-foreign-architectures | grep -qx $$a || missing="$$missing $$a"; done; \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" != 0 ]; then echo "Debian architectures missing:$$missing (run as root to add them)"; exit 1; fi; \
  for a in $$missing; do dpkg --add-architecture $$a; done; \
  echo "Added the Debian architectures$$missing"; \
  $(APT_GET) update -q; \
fi
endef

# $(call sorvel_install,PACKAGES): installs the Debian packages of the list that are missing (as
# root; otherwise lists them).
define sorvel_install
missing=""; \
for p in $(1); do dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; done; \
if [ -n "$$missing" ]; then \
  if [ "$$(id -u)" = 0 ]; then \
    echo "Installing:$$missing"; \
    $(APT_GET) update -q && \
    $(APT_GET) install -y -q --no-install-recommends $$missing; \
  else \
    echo "Missing Debian packages (run as root to install them):$$missing"; \
  fi; \
fi
endef

deps:
	@$(call sorvel_install,$(PACKAGES))
run-deps:
	@$(call sorvel_install,$(RUN_PACKAGES))
test-deps:
	@$(call sorvel_install,$(TEST_PACKAGES))

configure: test-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_OPTIONS) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Runs the test program; on a PC it runs under the simulated SoC. Builds the library, the test
# program and (on x86-64) the simulator, nothing else.
run: run-deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RUN_OPTIONS) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	@if [ -x $(BUILD)/sim/sorvel-sim ]; then \
	  echo "+ $(BUILD)/sim/sorvel-sim $(BUILD)/sorvel-test"; \
	  $(BUILD)/sim/sorvel-sim $(BUILD)/sorvel-test; status=$$?; \
	else \
	  echo "+ $(BUILD)/sorvel-test"; \
	  $(BUILD)/sorvel-test; status=$$?; \
	fi; \
	echo "sorvel-test exit status: $$status"; exit $$status

# Every suite once: the library's simulator suites with the project's build of the library, on
# the fast path and on the trap alone. test-builds runs the same cases against the library's other
# builds (-O0, -O3, shared; the ctest label library-builds), as CI does.
test: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS) -LE library-builds

# The gpiozero factory's tests against gpiozero 2 (Debian's python3-gpiozero 2.0, downloaded and
# unpacked into $(BUILD)/gpiozero2 by tests/debian/gpiozero2.sh, never installed): python:gpiozero-2,
# which make test skips with a line until this has unpacked it.
test-gpiozero2: build
	tests/debian/gpiozero2.sh $(BUILD)/gpiozero2
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -R '^python:gpiozero-2$$'

test-builds: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout 300 -j $(JOBS) -L library-builds

test-asan: test-deps
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE=ON -DSORVEL_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	ctest --test-dir $(BUILD_ASAN) --output-on-failure --timeout 300 -j $(JOBS)

# The simulator's own suites under ThreadSanitizer (the trap, the bus, the models with the program's
# threads and signal handlers). The interposed calls are built without it (they run before its
# runtime is up); see sim/CMakeLists.txt.
test-tsan: test-deps
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DSORVEL_SANITIZE_THREAD=ON -DSORVEL_BUILD_BENCH=OFF \
	  -DSORVEL_BUILD_EXAMPLES=OFF -DSORVEL_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target sim-core-tests sim-model-tests sim-runner-tests \
	  sim-fidelity-tests sim-kernel-tests test-sim-fidelity
	ctest --test-dir $(BUILD_TSAN) --output-on-failure --timeout 300 -j $(JOBS) -R '^sim-'

# libFuzzer runs of the simulator's parsers (pin scripts, value change dumps, the runner's options),
# each for FUZZ_SECONDS, JOBS of them at a time (one process each: with a core of its own each runs
# as many inputs as alone), from the seeds in sim/fuzz/seeds/ and the corpus kept in $(BUILD_FUZZ).
# A crash leaves its input in $(BUILD_FUZZ) and fails the target. FUZZ_SEED fixes libFuzzer's seed
# (CI sets it, so that a run explores the same inputs each time; by hand the seed is random).
FUZZ_TARGETS := pin-script vcd options
fuzz:
	@$(call sorvel_install,$(FUZZ_PACKAGES))
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DSORVEL_BUILD_FUZZ=ON -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_EXAMPLES=OFF -DSORVEL_BUILD_BENCH=OFF \
	  -DSORVEL_BUILD_PYTHON=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) $(addprefix --target fuzz-,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus-$$t; rm -f $(BUILD_FUZZ)/fuzz-$$t.failed; echo "+ fuzz-$$t for $(FUZZ_SECONDS) s"; \
	done
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(JOBS) -I{} sh -c '\
	  cd $(BUILD_FUZZ) && ./sim/fuzz-{} -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -print_final_stats=1 \
	    $(if $(FUZZ_SEED),-seed=$(FUZZ_SEED)) corpus-{} $(CURDIR)/sim/fuzz/seeds/{} > fuzz-{}.log 2>&1 \
	    || { echo failed > fuzz-{}.failed; exit 1; }' || true
	@status=0; for t in $(FUZZ_TARGETS); do \
	  if [ -e $(BUILD_FUZZ)/fuzz-$$t.failed ]; then \
	    rm -f $(BUILD_FUZZ)/fuzz-$$t.failed; echo "fuzz-$$t failed:"; tail -40 $(BUILD_FUZZ)/fuzz-$$t.log; status=1; \
	  else echo "fuzz-$$t:"; grep -E "^stat::number_of_executed_units|^stat::peak_rss" $(BUILD_FUZZ)/fuzz-$$t.log; fi; \
	done; exit $$status

# Cross-builds for the board, each with its tests under user-mode QEMU. The simulator is x86-64
# only, so the tests that need it are left out; the rest runs emulated. One recipe serves every
# cross target: a target sets its build directory, toolchain file, packages, the `file` output its
# binaries must match and any checks of its own, and joins the rule's list.
#   test-arm:   the board's CPU (32-bit ARMv6) with Debian's armel toolchain
#   test-armhf: Raspberry Pi OS 32-bit (armhf built for ARMv6 with VFP), with Debian's armhf cross
#               compiler. The ctest run includes the checks that libsorvel.so and libsorvel.a hold
#               ARMv6 code only (tests/armv6/); the suites run on an emulated Cortex-A7, the oldest
#               core Debian's armhf C library runs on.
ARM_TOOLCHAIN := $(CURDIR)/cmake/arm-linux-gnueabi.cmake
ARMHF_TOOLCHAIN := $(CURDIR)/cmake/arm-linux-gnueabihf-armv6.cmake

test-arm: CROSS_BUILD = $(BUILD_ARM)
test-arm: CROSS_TOOLCHAIN = $(ARM_TOOLCHAIN)
test-arm: CROSS_PACKAGES = $(ARM_PACKAGES)
test-arm: CROSS_ELF = ELF 32-bit LSB .* ARM, EABI5
test-arm: CROSS_CHECKS =

test-armhf: CROSS_BUILD = $(BUILD_ARMHF)
test-armhf: CROSS_TOOLCHAIN = $(ARMHF_TOOLCHAIN)
test-armhf: CROSS_PACKAGES = $(ARMHF_PACKAGES)
test-armhf: CROSS_ELF = ELF 32-bit LSB .* ARM, EABI5
test-armhf: CROSS_PYTHON = armhf cortex-a7
test-armhf: CROSS_CHECKS = file -L $(BUILD_ARMHF)/sorvel-test | grep -q 'interpreter /lib/ld-linux-armhf.so.3' \
  || { echo "$(BUILD_ARMHF)/sorvel-test does not use the hard-float loader"; exit 1; }; \
  arm-linux-gnueabihf-readelf -A $(BUILD_ARMHF)/libsorvel.so | grep -E 'Tag_CPU_arch:|Tag_FP_arch:|Tag_ABI_VFP_args:'

test-arm test-armhf test-arm64:
	@$(call sorvel_install,$(CROSS_PACKAGES))
	$(if $(CROSS_PYTHON),python/tests/target/root.sh $(CROSS_PYTHON) $(CROSS_BUILD)/python-target)
	cmake -S . -B $(CROSS_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CROSS_TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSORVEL_BUILD_SIM=OFF -DSORVEL_BUILD_BENCH=OFF -DSORVEL_BUILD_EXAMPLES=OFF \
	  $(if $(CROSS_PYTHON),-DSORVEL_PYTHON_ROOT=$(CURDIR)/$(CROSS_BUILD)/python-target) $(CMAKE_ARGS)
	cmake --build $(CROSS_BUILD) -j $(JOBS)
	@file -L $(CROSS_BUILD)/libsorvel.so $(CROSS_BUILD)/sorvel-test $(if $(CROSS_PYTHON),$(CROSS_BUILD)/python/sorvel/_sorvel*.so)
	@for f in $(CROSS_BUILD)/libsorvel.so $(CROSS_BUILD)/sorvel-test $(if $(CROSS_PYTHON),$(CROSS_BUILD)/python/sorvel/_sorvel*.so); do \
	  file -L $$f | grep -q '$(CROSS_ELF)' || { echo "$$f does not match '$(CROSS_ELF)'"; exit 1; }; \
	done
	$(if $(CROSS_CHECKS),@$(CROSS_CHECKS))
	ctest --test-dir $(CROSS_BUILD) --output-on-failure --timeout 300 -j $(JOBS)

# Cross-build for Raspberry Pi OS 64-bit (arm64: Pi 3, Pi 4, Zero 2 W) with Debian's aarch64 cross
# compiler; the suites run under user-mode QEMU on a Cortex-A53. test-armhf and test-arm64 (the
# targets with a CROSS_PYTHON: its Debian architecture and QEMU CPU) also cross-build the Python
# module against Debian's python3.11 for the target, which python/tests/target/root.sh unpacks into
# CROSS_BUILD/python-target, and run its tests that need no simulator in that interpreter.
ARM64_TOOLCHAIN := $(CURDIR)/cmake/aarch64-linux-gnu.cmake

test-arm64: CROSS_BUILD = $(BUILD_ARM64)
test-arm64: CROSS_TOOLCHAIN = $(ARM64_TOOLCHAIN)
test-arm64: CROSS_PACKAGES = $(ARM64_PACKAGES)
test-arm64: CROSS_ELF = ELF 64-bit LSB .* ARM aarch64
test-arm64: CROSS_PYTHON = arm64 cortex-a53
test-arm64: CROSS_CHECKS = file -L $(BUILD_ARM64)/cli/sorvel | grep -q 'ELF 64-bit LSB .* ARM aarch64' \
  || { echo "$(BUILD_ARM64)/cli/sorvel is no AArch64 binary"; exit 1; }

# QEMU's emulated boards (tests/boards/). board-programs cross-builds the static programs that run
# there, in $(BUILD_BOARDS)/armel (ARMv6, every board), $(BUILD_BOARDS)/armhf (Raspberry Pi OS
# 32-bit's ARMv6 with VFP, linked statically with the target's start files: they run on the later
# boards) and $(BUILD_BOARDS)/arm64. boards-setup, as root, makes QEMU 10
# installable from bookworm-backports (pinned: only its system emulators come from there), installs it and
# adds the boards' Debian architectures, whose kernels boot.sh downloads into $(BUILD_BOARDS)/cache.
BOARDS_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_BOARDS=ON -DSORVEL_BUILD_TESTS=OFF -DSORVEL_BUILD_SIM=OFF \
                  -DSORVEL_BUILD_BENCH=OFF -DSORVEL_BUILD_EXAMPLES=OFF -DSORVEL_BUILD_PYTHON=OFF
BOARDS_BUILDS  := armel:arm-linux-gnueabi armhf:arm-linux-gnueabihf-armv6 arm64:aarch64-linux-gnu

board-programs:
	@$(call sorvel_install,$(BOARDS_PACKAGES))
	@for b in $(BOARDS_BUILDS); do \
	  dir=$(BUILD_BOARDS)/$${b%%:*}; \
	  echo "+ cmake $$dir ($${b#*:})"; \
	  extra=""; [ "$${b%%:*}" != armhf ] || extra=-DSORVEL_ARMV6_START=OFF; \
	  cmake -S . -B $$dir -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$${b#*:}.cmake $(BOARDS_OPTIONS) $$extra $(CMAKE_ARGS) >/dev/null && \
	  cmake --build $$dir -j $(JOBS) --target board-programs || exit 1; \
	done

boards-setup:
	@$(call sorvel_install,$(BOARDS_PACKAGES))
	@if ! qemu-system-arm --version 2>/dev/null | grep -q 'version \(1[0-9]\|[2-9][0-9]\)\.'; then \
	  if [ "$$(id -u)" != 0 ]; then echo "QEMU 10 is missing (run as root to install it)"; exit 1; fi; \
	  tests/boards/qemu-source.sh && \
	  $(APT_GET) update -q && \
	  $(APT_GET) install -y -q --no-install-recommends $(BOARDS_QEMU) || exit 1; \
	fi
	@qemu-system-arm --version | head -1
	@$(call sorvel_arches,armel armhf arm64)

# Each board of BOARDS booted under QEMU with the test program and the board check of every build it
# runs (tests/boards/run.sh; what QEMU can and cannot judge: tests/boards/README.md).
BOARDS ?= raspi0 raspi2b raspi3b raspi4b

test-boards: boards-setup board-programs
	tests/boards/run.sh -d $(BUILD_BOARDS) $(BOARDS)

# Debian packages (debian/): the tree's files (tracked and new, as git sees them) are copied to
# $(BUILD_DEB)/src and built there with dpkg-buildpackage, so the .debs land in $(BUILD_DEB)/; then
# lintian must report no error and no warning. The build dependencies are those of debian/control.
# Then the board's packages, cross-built for each of DEB_CROSS_ARCHES in $(BUILD_DEB)/ARCH/ (armhf:
# ARMv6 with VFP for Raspberry Pi OS 32-bit; arm64), without their tests (which the cross builds run
# in test-armhf and test-arm64) and without the Python module (-Pnocheck,nopython), each
# lintian-clean and checked for its architecture, its code and its dependencies
# (tests/deb/check-board.sh).
sorvel_copy_tree = git ls-files --cached --others --exclude-standard | \
  while read -r f; do [ ! -e "$$f" ] || echo "$$f"; done | tar -T - -cf - | tar -xf - -C $(1)

deb:
	@$(call sorvel_install,$(DEB_PACKAGES))
	@dpkg-checkbuilddeps >/dev/null 2>&1 || { \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing the build dependencies of debian/control"; \
	    $(APT_GET) update -q && \
	    $(APT_GET) build-dep -y -q --no-install-recommends ./; \
	  else dpkg-checkbuilddeps; fi; }
	@$(call sorvel_arches,$(DEB_CROSS_ARCHES))
	@$(call sorvel_install,$(DEB_CROSS_PACKAGES))
	rm -rf $(BUILD_DEB)
	mkdir -p $(BUILD_DEB)/src
	$(call sorvel_copy_tree,$(BUILD_DEB)/src)
	cd $(BUILD_DEB)/src && DEB_BUILD_OPTIONS="parallel=$(JOBS) $$DEB_BUILD_OPTIONS" dpkg-buildpackage -b -us -uc
	@echo "+ lintian --fail-on error,warning $(BUILD_DEB)/*.changes"; \
	lintian --fail-on error,warning --display-info $(BUILD_DEB)/*.changes; status=$$?; \
	ls -l $(BUILD_DEB)/*.deb; exit $$status
	@for a in $(DEB_CROSS_ARCHES); do \
	  mkdir -p $(BUILD_DEB)/$$a/src && \
	  { $(call sorvel_copy_tree,$(BUILD_DEB)/$$a/src); } && \
	  echo "+ dpkg-buildpackage -a $$a -Pnocheck,nopython -b -us -uc (in $(BUILD_DEB)/$$a/src)" && \
	  (cd $(BUILD_DEB)/$$a/src && DEB_BUILD_OPTIONS="nocheck parallel=$(JOBS)" \
	    dpkg-buildpackage -a $$a -Pnocheck,nopython -b -us -uc >../build.log 2>&1) || \
	    { tail -40 $(BUILD_DEB)/$$a/build.log; echo "the $$a packages did not build (log: $(BUILD_DEB)/$$a/build.log)"; exit 1; }; \
	  echo "+ lintian --fail-on error,warning $(BUILD_DEB)/$$a/*.changes"; \
	  lintian --fail-on error,warning --display-info $(BUILD_DEB)/$$a/*.changes || exit 1; \
	  tests/deb/check-board.sh $(BUILD_DEB)/$$a $$a || exit 1; \
	done

# Installs the packages into a scratch root, never onto this machine's system, and runs the package
# tests of debian/tests/ against that root.
deb-check: deb
	tests/deb/check.sh $(BUILD_DEB)

# The reference: Doxygen HTML from src/sorvel.h (docs/Doxyfile; every warning an error) in
# $(BUILD_DOCS)/html, then docs/check.py: the man pages of docs/man (one per documentation group,
# naming its members; rendered by man without warnings; their examples built and, where they show
# their output, run), and headless-Chromium screenshots of the index and of one function's page in
# $(BUILD_DOCS)/html/screenshots/.
SORVEL_VERSION_NUMBER := $(shell grep '^project' CMakeLists.txt | grep -o 'VERSION [0-9.]*' | cut -d' ' -f2)

docs:
	@$(call sorvel_install,$(DOCS_PACKAGES))
	rm -rf $(BUILD_DOCS)
	mkdir -p $(BUILD_DOCS)
	SORVEL_DOCS_OUT=$(BUILD_DOCS) SORVEL_VERSION=$(SORVEL_VERSION_NUMBER) doxygen docs/Doxyfile \
	  || { cat $(BUILD_DOCS)/warnings.log; exit 1; }
	python3 docs/check.py --xml $(BUILD_DOCS)/xml --html $(BUILD_DOCS)/html --man docs/man --src src \
	  --work $(BUILD_DOCS)/check
	@echo "HTML: $(BUILD_DOCS)/html/index.html"

# Formatting of every source file, then clang-tidy over the library, the test program, the
# simulator's sources (sim/.clang-tidy leaves out the checks that fight what it is) and the tool's,
# with the compile commands of $(BUILD) (configured, not built: the sources need no generated
# files), $(JOBS) files at a time.
CLANG_FORMAT ?= $(shell command -v clang-format-14 || command -v clang-format)
CLANG_TIDY   ?= $(shell command -v clang-tidy-14 || command -v clang-tidy)
LINT_DIRS    := src sim tests examples bench cli python common
TIDY_FILES    = src/sorvel.cpp src/test.cpp $(sort $(wildcard sim/base/*.cpp sim/core/*.cpp sim/models/*.cpp sim/devices/*.cpp \
                sim/io/*.cpp sim/runner/*.cpp cli/*.cpp))

lint:
	@$(call sorvel_install,$(LINT_PACKAGES))
	@test -f $(BUILD)/compile_commands.json || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TEST_OPTIONS) $(CMAKE_ARGS) >/dev/null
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
	echo "+ $(CLANG_TIDY) --quiet -p $(BUILD) ($(words $(TIDY_FILES)) files: src/sorvel.cpp src/test.cpp sim/ cli/)"; \
	printf '%s\n' $(TIDY_FILES) | xargs -P $(JOBS) -n 4 $(CLANG_TIDY) --quiet -p $(BUILD) || status=1; \
	exit $$status

bench: build
	@$(call sorvel_install,$(BENCH_PACKAGES))
	@for b in $(BUILD)/bench/bench-*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true
	@echo "== bench/callgrind.sh $(BUILD)"; bench/callgrind.sh $(BUILD)
	@echo "== bench/callgrind_gpio.sh $(BUILD)"; bench/callgrind_gpio.sh $(BUILD)
	@if [ -x $(BUILD)/bench/runner-toggle ]; then echo "== bench/runner_toggle.sh $(BUILD)"; bench/runner_toggle.sh $(BUILD); fi
	@if [ -x $(BUILD)/bench/runner-spi-poll ]; then echo "== bench/runner_spi_poll.sh $(BUILD)"; bench/runner_spi_poll.sh $(BUILD); fi
	@if [ -x $(BUILD)/sim/sim-gpiochip-probe ]; then echo "== bench/runner_gpio_events.sh $(BUILD)"; bench/runner_gpio_events.sh $(BUILD); fi
	@if command -v arm-linux-gnueabi-g++ >/dev/null; then echo "== bench/armv6_code.sh"; bench/armv6_code.sh; fi
	@if command -v aarch64-linux-gnu-g++ >/dev/null; then echo "== bench/armv6_code.sh --aarch64"; bench/armv6_code.sh --aarch64; fi

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_ARM) $(BUILD_ARMHF) $(BUILD_ARM64) $(BUILD_BOARDS) $(BUILD_DEB) $(BUILD_DOCS) $(BUILD_FUZZ)
