# Wrapper around CMake. Every target first installs missing Debian packages.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
DEB_BUILD  ?= build-deb
FUZZ_SECONDS ?= 60
FUZZ_JOBS  ?= 4
BENCH_CPU  ?=
BENCH_ARGS ?=
BENCH_FILTER ?=
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan build-tsan test test-normal test-asan test-tsan demo bench fuzz install deb clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGETANC_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DGETANC_WERROR=ON -DGETANC_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGETANC_WERROR=ON -DGETANC_TSAN=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

# The whole suite twice: a normal build, then one with ASan and UBSan; then the
# threading tests under ThreadSanitizer.
test: test-normal test-asan test-tsan

# deb.install (run as root) builds the Debian packages: what that takes first.
test-normal: build
	@bash scripts/install-deps.sh deb
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

test-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=print_suppressions=0:suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_BUILD) -j $(JOBS) --output-on-failure

demo: build
	$(BUILD)/tools/getanc/getanc demo

# BENCH_CPU=N pins the run to one core; BENCH_FILTER picks benchmarks (a
# regular expression, quoted here); BENCH_ARGS adds options
# (--benchmark_repetitions=5). The ratio table to the floors follows the run.
bench: deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DGETANC_TESTS=OFF -DGETANC_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	$(if $(BENCH_CPU),taskset -c $(BENCH_CPU)) $(BENCH_BUILD)/bench/getanc_bench \
	  --benchmark_out=$(BENCH_BUILD)/bench.json --benchmark_out_format=json \
	  $(if $(BENCH_FILTER),'--benchmark_filter=$(BENCH_FILTER)') $(BENCH_ARGS)
	python3 bench/ratios.py $(BENCH_BUILD)/bench.json

# libFuzzer targets (clang, ASan/UBSan), each run FUZZ_SECONDS seconds with
# FUZZ_JOBS worker processes; findings under $(FUZZ_BUILD)/findings/.
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian packages (debian/), built with debhelper in $(DEB_BUILD) and
# checked by lintian; what it takes is installed first.
deb:
	@bash scripts/install-deps.sh deb
	bash scripts/make-deb.sh $(DEB_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(DEB_BUILD)
