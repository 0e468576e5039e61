# make test   set everything up on a fresh Debian 12 machine and run every test
# make demo   the same set-up, then the demonstration on the private database
# make bench  the same set-up, then the benchmarks (allocation, member calls, fleet)
# make db     start the private cluster alone (make db-stop stops it)
# With PGHOST set, all of them use that server instead of the private cluster
# (PGPORT, PGUSER and PGPASSWORD count only with PGHOST).
PY := /usr/bin/python3
JOBS ?= $(shell nproc)
# Test worker processes; 0 runs the tests in this one process.
TEST_JOBS ?= $(JOBS)
PGDATABASE ?= orvane
# Passed on through the environment, so that any name arrives intact.
export PGDATABASE
BUILD_TYPE ?= Release
# The release build keeps the plain folder; any other type gets its own.
BUILD_DIR ?= $(if $(filter Release,$(BUILD_TYPE)),build,build-$(BUILD_TYPE))
# The progress lines only, without make's directory notes.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build db db-stop test demo bench check clean

all: build

deps:
	@scripts/deps.sh

# Every build folder writes the same modules into host/: after a build from
# another folder, the modules are removed so that this one links its own.
build: deps
	@[ -f $(BUILD_DIR)/CMakeCache.txt ] || echo "Configuring the build in $(BUILD_DIR)/..."
	@cmake -S . -B $(BUILD_DIR) -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null
	@[ "$$(cat host/.modules-built-in 2>/dev/null)" = "$(BUILD_DIR)" ] || find host -name '*.so' -delete
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@echo "$(BUILD_DIR)" >host/.modules-built-in

db: deps
	@scripts/pg.sh start

db-stop:
	@scripts/pg.sh stop

# Processes that test the shared state and the allocation across processes
# share one worker group, so they never compete with each other.
test: build db
	$(PY) -m pytest $(if $(filter 0,$(TEST_JOBS)),,-n $(TEST_JOBS) --dist loadgroup) $(PYTEST_ARGS)

demo: build db
	@scripts/pg.sh createdb "$$PGDATABASE"
	@echo "Migrating database $$PGDATABASE..."
	@cd host && $(PY) manage.py migrate -v0
	@cd host && $(PY) manage.py createcachetable -v0
	@cd host && $(PY) manage.py demo
	@scripts/pg.sh where

bench: build db
	$(PY) bench/allocation.py
	$(PY) bench/bridge.py
	$(PY) bench/fleet.py

# The second database too: the migrations' check reads every alias's history.
check: build db
	@scripts/pg.sh createdb "$$PGDATABASE"
	@scripts/pg.sh createdb "$$PGDATABASE"_other
	@cd host && $(PY) -m orvane.preflight
	@cd host && $(PY) manage.py check --database default && DJANGO_DEBUG=1 $(PY) manage.py check
	@cd host && $(PY) manage.py makemigrations --check --dry-run

clean:
	rm -rf build build-* host/.modules-built-in
	find host -name '*.so' -delete
