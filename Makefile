# The two everyday commands: `make run` boots the default emulated server, `make test` runs the
# whole suite. Sanitizer and benchmark builds live in their own build folders.
JOBS ?= $(shell nproc)
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all build run test test-asan test-tsan test-release bench fuzz clean

all: build

build/CMakeCache.txt:
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: build/CMakeCache.txt
	cmake --build build -j $(JOBS)

# The server needs only its three targets (no tests, no benchmarks, no GoogleTest).
run: build/CMakeCache.txt
	cmake --build build -j $(JOBS) --target zorva-host zorvactl zorva
	./build/bin/zorva-host

test: build
	ctest --test-dir build $(CTEST_FLAGS)

build-asan/CMakeCache.txt:
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZORVA_SANITIZE=address -DZORVA_WERROR=ON

test-asan: build-asan/CMakeCache.txt
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan $(CTEST_FLAGS)

# glibc frees the stacks of finished threads past its cache with an munmap ThreadSanitizer never
# sees; a module loaded again can then land on such a stack, and the dead thread's last writes
# there read as races with the module's globals. A large stack cache keeps those stacks mapped.
TSAN_STACK_CACHE := glibc.pthread.stack_cache_size=4294967296
build-tsan/CMakeCache.txt:
	cmake -S . -B build-tsan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DZORVA_SANITIZE=thread -DZORVA_WERROR=ON

test-tsan: build-tsan/CMakeCache.txt
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 GLIBC_TUNABLES=$(TSAN_STACK_CACHE) \
	  ctest --test-dir build-tsan $(CTEST_FLAGS)

build-release/CMakeCache.txt:
	cmake -S . -B build-release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZORVA_WERROR=ON

# -O3 with NDEBUG: undefined behaviour that the debug builds happen to survive shows here.
test-release: build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS)
	ctest --test-dir build-release $(CTEST_FLAGS)

bench: build-release/CMakeCache.txt
	cmake --build build-release -j $(JOBS)
	@for b in build-release/bin/bench_*; do echo "== $$b"; $$b; done

# Every fuzz target for FUZZ_TIME seconds each (clang, libFuzzer with ASan+UBSan), one summary
# line per target; fails on any crash, hang or leak (its input is kept under build-fuzz/crashes).
FUZZ_TIME ?= 60
build-fuzz/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZORVA_SANITIZE=fuzz -DZORVA_TESTS=OFF -DZORVA_WERROR=ON

fuzz: build-fuzz/CMakeCache.txt
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run build-fuzz $(FUZZ_TIME)

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
