# The two commands of a fresh machine: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
DEPTH ?= 3
WAITP ?= 1
PREFIX ?= /usr/local

.PHONY: all deps run test test-fast test-sanitize install package bench bench-division bench-spawn clean

all: deps
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/install-deps

run: all
	$(BUILD)/treespawner-judge --report $(BUILD)/treespawner-report.json -- x $(DEPTH) $(WAITP)

# Every test, then the host's tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
test: test-fast test-sanitize

test-fast: all
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-sanitize: deps
	@test -f $(SANITIZE_BUILD)/build.ninja || cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DVORLAN_SANITIZE=ON
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ctest --test-dir $(SANITIZE_BUILD) -L host -j $(JOBS) --output-on-failure

# The kit (host, vorlan-cc, library, headers, CMake package) under PREFIX;
# DESTDIR stages it, as for any install.
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# The same files as a Debian package, build/vorlan_VERSION_ARCH.deb.
package: all
	cmake --build $(BUILD) --target package

# Each benchmark adds its own target as a prerequisite of bench.
bench: bench-division bench-spawn

# The library's 64-bit division against libgcc's: cycles per call, then the
# hardware divides per call.
bench-division: all
	$(BUILD)/vorlan $(BUILD)/bin/bench-divide
	$(BUILD)/bench/divide-count $(BUILD)/bench/divide-steps

# Spawn trees under the host against the same trees grown natively (fork and
# vfork), on every CPU and on two, and one kernel call against one native
# system call.  RUNS=N sets the runs of each figure (default 5).
bench-spawn: all
	$(BUILD)/bench/spawn-bench $(if $(RUNS),--runs $(RUNS))

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
