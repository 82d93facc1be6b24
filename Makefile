# make run      install what building and running need, build, serve on :5201 from ./uploads
# make test     install what is missing, build, run every test (plain: the fast tier first, then
#               the integration tier; clang's lock analysis; ASan+UBSan; TSan); warnings are
#               errors there (for clang, its analysis's findings), and ccache
#               (when installed) spares the repeated compiles
# make test-fast  the unit tier alone (tests that start no other process), in under a minute
# make test-locks  clang's thread-safety analysis over the libraries, the service and the test
#               build's routes: compiles only (make test runs it after the plain tests)
# make install  the binary, its man page and --help text, the systemd unit (PREFIX, DESTDIR)
JOBS ?= $(shell nproc)
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 600

# make fuzz  build the libFuzzer harnesses with clang and run each for FUZZ_SECONDS
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 2

PREFIX ?= /usr/local
DESTDIR ?=
BUILD_DIR ?= build

.PHONY: deps deps-test build run install install-files test test-fast test-plain test-locks test-asan test-tsan bench fuzz format clean

deps:
	@scripts/install-deps.sh

deps-test:
	@scripts/install-deps.sh --test

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
	cmake --build build -j $(JOBS) --target qel

# "serving" is printed once the port answers (a setting that stops start-up
# prints its reason instead); Ctrl-C stops qel as SIGTERM would.
run: SHELL := /bin/bash
run: build
	@root="$${UPLOAD_PATH-./uploads}"; mkdir -p "$$root"; \
	addr="$${LISTEN_ADDR:-:5201}"; host="$${addr%:*}"; port="$${addr##*:}"; \
	case "$$host" in ""|0.0.0.0) host=127.0.0.1 ;; "[::]") host="[::1]" ;; esac; \
	PROFILE="$${PROFILE-legacy}" UPLOAD_PATH="$$root" ./build/qel & pid=$$!; \
	trap 'kill -TERM $$pid 2>/dev/null' INT TERM; \
	probe="$${host#[}"; probe="$${probe%]}"; \
	for _ in $$(seq 300); do \
	  if (exec 3<>"/dev/tcp/$$probe/$$port") 2>/dev/null; then \
	    echo "serving http://$$host:$$port from $$(cd "$$root" && pwd) (PROFILE=$${PROFILE-legacy})"; \
	    break; \
	  fi; \
	  kill -0 $$pid 2>/dev/null || break; sleep 0.1; \
	done; \
	while :; do wait $$pid; rc=$$?; kill -0 $$pid 2>/dev/null || break; done; exit $$rc

install: build install-files

# What `install` copies, from an existing build/ (no rebuild).
install-files:
	install -D -m 0755 $(BUILD_DIR)/qel "$(DESTDIR)$(PREFIX)/bin/qel"
	install -d "$(DESTDIR)$(PREFIX)/share/man/man1" "$(DESTDIR)$(PREFIX)/share/doc/qel" \
	  "$(DESTDIR)$(PREFIX)/lib/systemd/system"
	scripts/man-page.sh $(BUILD_DIR)/qel > "$(DESTDIR)$(PREFIX)/share/man/man1/qel.1"
	$(BUILD_DIR)/qel --help > "$(DESTDIR)$(PREFIX)/share/doc/qel/qel.txt"
	install -m 0644 docs/openapi.yaml "$(DESTDIR)$(PREFIX)/share/doc/qel/openapi.yaml"
	sed 's|@BINDIR@|$(PREFIX)/bin|g' packaging/qel.service > \
	  "$(DESTDIR)$(PREFIX)/lib/systemd/system/qel.service"

test: test-plain test-locks test-asan test-tsan

test-fast: deps-test
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=ON -DQEL_WERROR=ON
	cmake --build build -j $(JOBS) --target unit_tests
	cd build && $(CTEST) -L '^unit$$'

# Every plain test: the unit tier first, then the integration tier (the test TestTiers checks
# that each test is in one of them).
test-plain: test-fast
	cmake --build build -j $(JOBS)
	cd build && $(CTEST) -L '^integration$$'

# Build type None: neither optimised nor with debug information, as nothing of it runs.
test-locks: deps-test
	cmake -S . -B build-locks -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=None -DQEL_THREAD_SAFETY=ON
	cmake --build build-locks -j $(JOBS)

test-asan: deps-test
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=ON -DQEL_SANITIZE=address -DQEL_WERROR=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test-tsan: deps-test
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_TESTS=ON -DQEL_SANITIZE=thread -DQEL_WERROR=ON
	cmake --build build-tsan -j $(JOBS) --target tsan_tests qel qel_testing
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 $(CTEST) -L tsan

bench:
	@scripts/install-deps.sh --bench
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON
	cmake --build build -j $(JOBS)
	bench/http_get.sh
	bench/get_costs.sh
	bench/connections.sh
	bench/resize.sh
	bench/burst.sh
	bench/save.sh
	bench/s3.sh
	bench/redis.sh
	bench/redis_async.sh
	bench/s3_spool.sh
	bench/slowloris.sh
	build/bench_rgw_uploads
	build/bench_instances_race

fuzz: deps
	@scripts/install-deps.sh --fuzz
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_BUILD_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

format:
	find src tests bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-locks build-fuzz
