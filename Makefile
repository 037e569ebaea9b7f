# make check  the edit-compile-test loop: the plain build (warnings are
#             errors) and its unit tests alone (ctest -L unit), no server
#             started, in well under a minute once built
# make test   build and run every test (warnings are errors), then again
#             under ASan and UBSan, then a third time built with clang
# make bench  build optimised and run the benchmarks
# make demo   build the library and the examples (not the tests) and serve
#             them on http://127.0.0.1:8080/ (PORT=...)
# make install PREFIX=/usr/local
#             build and install the library, its headers (include/kelcgi),
#             kelcgi.pc and the CMake package (find_package(kelcgi))
# make bench-fcgi  requests per second of the hello page behind nginx and
#             lighttpd: CGI, FastCGI and Go's net/http/fcgi; writes its
#             section of docs/benchmarks.md
# make fuzz   every fuzz target for FUZZ_SECONDS (default 60), with the
#             executions, edges and findings of each (make test: 3 s each)
# make load   echo.cgi behind lighttpd under faults and 30 s of load
#             (make test runs the same with 5 s of load)
# make bench-peers  the same request bodies and GET page through this library
#                   and its peers, side by side, CGI and FastCGI, and the
#                   board's CPU time per request; writes docs/benchmarks.md
# make bench-json   JSON bodies through this library, Go, Python and Node;
#                   writes its section of docs/benchmarks.md
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

.PHONY: all deps browser-deps demo install check test test-plain test-sanitize test-clang test-fuzz fuzz bench bench-fcgi bench-peers bench-json load clean

# The plain tree: make, make check, make demo and make test-plain share it.
CONFIGURE_PLAIN = cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WERROR=ON

all: deps
	$(CONFIGURE_PLAIN)
	cmake --build build -j$(JOBS)

deps:
	@bash scripts/deps.sh

# The library and the examples it serves, not the tests.
demo: deps
	$(CONFIGURE_PLAIN)
	cmake --build build -j$(JOBS) --target examples
	@BUILD=build bash scripts/demo.sh

install: all
	cmake --install build --prefix $(PREFIX)

check: all
	cd build && ctest --output-on-failure -j$(JOBS) -L '^unit$$'

test: deps browser-deps test-plain test-sanitize test-clang test-fuzz

# chromium, node and playwright-core (at the version of the lock file) for
# the browser tests.
browser-deps:
	@bash scripts/deps.sh browser
	@[ -d tests/browser/node_modules ] || (cd tests/browser && npm ci --no-audit --no-fund)

test-plain:
	$(CONFIGURE_PLAIN)
	cmake --build build -j$(JOBS)
	cd build && ctest --output-on-failure -j$(JOBS)

test-sanitize:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKEL_SANITIZE=ON -DKEL_WERROR=ON
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS)

# The compilers are fixed when a build tree is first configured, hence the
# environment on the first cmake call. This run also compresses with zlib,
# the fallback for machines without libdeflate.
test-clang:
	CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_WERROR=ON \
	  -DKEL_LIBDEFLATE=OFF
	cmake --build build-clang -j$(JOBS)
	cd build-clang && ctest --output-on-failure -j$(JOBS)

test-fuzz:
	FUZZ_SECONDS=3 FUZZ_JOBS=$(JOBS) bash scripts/fuzz.sh

fuzz: deps
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} FUZZ_JOBS=$(JOBS) bash scripts/fuzz.sh

# The release tree every benchmark runs from.
BUILD_BENCH = cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF -DKEL_BENCH=ON \
	  && cmake --build build-bench -j$(JOBS)

bench:
	@bash scripts/deps.sh valgrind
	$(BUILD_BENCH)
	@for b in build-bench/bench/*_bench; do echo "== $$b"; $$b || exit 1; done
	@echo "== bench/decode_scaling.sh"; bash bench/decode_scaling.sh build-bench
	@echo "== bench/tpl_ratio.sh"; bash bench/tpl_ratio.sh build-bench
	@echo "== compress_sizes"; build-bench/bench/compress_sizes
	@echo "== bench/page_instructions.sh"; bash bench/page_instructions.sh build-bench

bench-fcgi:
	@bash scripts/deps.sh bench-fcgi
	$(BUILD_BENCH)
	bash bench/fcgi_bench.sh build-bench --doc docs/benchmarks.md

load: deps
	$(CONFIGURE_PLAIN)
	cmake --build build -j$(JOBS)
	cd build && LOAD_SECONDS=$${LOAD_SECONDS:-30} ctest --output-on-failure -R '^load_test$$'

bench-peers:
	@bash scripts/deps.sh bench-peers
	$(BUILD_BENCH)
	/usr/bin/python3 bench/peers/run.py build-bench --scaling --doc docs/benchmarks.md
	/usr/bin/python3 bench/board_cpu.py build-bench --doc docs/benchmarks.md

bench-json:
	@bash scripts/deps.sh bench-peers
	$(BUILD_BENCH)
	/usr/bin/python3 bench/peers/json_bench.py build-bench --doc docs/benchmarks.md

clean:
	rm -rf build build-asan build-clang build-bench build-fuzz
