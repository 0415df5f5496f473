# Two entry points: `make test` (build with sanitizers and run every test) and `make demo`
# (a simulated fleet with the agent in server mode). Both install what is missing first.

JOBS ?= 2
# WERROR=ON treats warnings as errors.
WERROR ?= OFF
TEST_BUILD ?= build/asan
TSAN_TESTS ?=
# Test programs the tsan build makes (all when empty).
TSAN_TARGETS ?=
# The concurrency-heavy suites CI runs under ThreadSanitizer: workers, registry, scans,
# watchdogs, the BMC event loop, HTTP server and access log, API and console relay.
CI_TSAN_TARGETS = test_unit
CI_TSAN_TESTS = ^(Worker|HealthSweepTest|HealthStoreTest|HealthRouteTest|MediaKeeperTest|BmcTransportTest|BmcLoopTest|LiveConfigTest|OrderFloodTest|OrderQueueTest|PeerLookupsTest|StateSocketWatchTest|TlsGroupsTest|ShapesTest|RedfishSessionLogin|Ticker|ScanEventLoopTest|HttpLoopTest|BoundedRunnerTest|RedfishEventLoopTest|AccessLogTest|VncProxyTest|HealthyHandler|RegistryTest|PowerCheckerTest|ServerListPullTest|WatchDog[A-Za-z]*|HttpServerTest|ConnectionLoopTest|TlsServerTest|RouteAuthTest|NoTokenTest|ServerRobustnessTest|ServerTlsTest|StateServerTest|[A-Za-z]*RoutesTest)\.
RELEASE_BUILD ?= build/release
FUZZ_BUILD ?= build/fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_SECONDS ?= 60
LINT_BUILD ?= build/lint

.PHONY: all deps test demo build release tsan ci-tsan bench fuzz fuzzers clean format package lint

all: release

deps:
	@bash scripts/install-deps.sh

$(TEST_BUILD)/build.ninja: | deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARDEL_SANITIZE=asan -DVARDEL_WERROR=$(WERROR)

build: deps $(TEST_BUILD)/build.ninja
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

release: deps
	cmake -S . -B $(RELEASE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# `make tsan TSAN_TESTS=regex` runs only the tests whose names match (ctest -R).
tsan: deps
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARDEL_SANITIZE=tsan -DVARDEL_WERROR=$(WERROR)
	cmake --build build/tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS) --timeout 600 $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')

# What CI runs under ThreadSanitizer besides `make test`.
ci-tsan:
	$(MAKE) tsan TSAN_TARGETS="$(CI_TSAN_TARGETS)" TSAN_TESTS='$(CI_TSAN_TESTS)'

# libFuzzer targets (clang, ASan, UBSan, with assertions: Beast's own checks catch a misused
# parser) over the corpora in tests/fuzz; each runs for
# FUZZ_SECONDS. New inputs go to $(FUZZ_BUILD)/corpus, crashes to $(FUZZ_BUILD)/artifacts.
fuzzers:
	@bash scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
	  -DCMAKE_CXX_COMPILER=clang++ -DVARDEL_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzzers
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: release
	bash scripts/demo.sh $(RELEASE_BUILD)

# The Debian package (build/release/vardel-agent_*.deb) from the release build.
package: release
	cd $(RELEASE_BUILD) && rm -f vardel-agent_*.deb && cpack -G DEB
	@ls -l $(RELEASE_BUILD)/vardel-agent_*.deb

bench: release
	@bash scripts/install-deps.sh bench
	bash bench/run.sh $(RELEASE_BUILD)

# clang-tidy with the checks of .clang-tidy over every source of src/ and tools/ and the
# headers they include; any finding fails. It needs only the compilation database, so the
# build dir is configured, never built (again when a source is added or removed).
$(LINT_BUILD)/compile_commands.json: CMakeLists.txt $(wildcard src/ src/*/ tools/*/)
	cmake -S . -B $(LINT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF
	@touch $@

lint: $(LINT_BUILD)/compile_commands.json
	@bash scripts/install-deps.sh lint
	run-clang-tidy-14 -quiet -p $(LINT_BUILD) -j $(JOBS) -header-filter='^$(CURDIR)/(src|tools)/' \
	  -extra-arg=-include -extra-arg=$(CURDIR)/cmake/source_location_compat.h \
	  '^$(CURDIR)/(src|tools)/.*\.cpp$$'

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build
