# make test   set everything up on a fresh Debian 12 machine and run every test
# make demo   the same set-up, then the demonstration on the private database
# make bench  the same set-up, then the benchmarks (allocation, member calls, fleet)
# make db     start the private cluster alone (make db-stop stops it)
# make test-django   make test on Django 4.2 and then 5.2, from Debian's packages
# DJANGO=4.2 or 5.2  runs any of them on that Django (fetched by scripts/django.sh)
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

# Django from Debian's packages of a newer release, put first on the path.
DJANGO_DIR := $(CURDIR)/build/django
export DJANGO_DIR
ifdef DJANGO
export PYTHONPATH := $(DJANGO_DIR)/$(DJANGO)/root/usr/lib/python3/dist-packages$(if $(PYTHONPATH),:$(PYTHONPATH))
endif

.PHONY: all deps build django db db-stop test test-django demo bench check clean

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

django:
	@$(if $(DJANGO),scripts/django.sh fetch $(DJANGO),true)

db: deps
	@scripts/pg.sh start

db-stop:
	@scripts/pg.sh stop

# Processes that test the shared state and the allocation across processes
# share one worker group, so they never compete with each other.
test: build db django
	$(PY) -m pytest $(if $(filter 0,$(TEST_JOBS)),,-n $(TEST_JOBS) --dist loadgroup) $(PYTEST_ARGS)

test-django:
	$(MAKE) test DJANGO=4.2
	$(MAKE) test DJANGO=5.2

demo: build db django
	@scripts/pg.sh createdb "$$PGDATABASE"
	@echo "Migrating database $$PGDATABASE..."
	@cd host && $(PY) manage.py migrate -v0
	@cd host && $(PY) manage.py createcachetable -v0
	@cd host && $(PY) manage.py demo
	@scripts/pg.sh where

bench: build db django
	$(PY) bench/allocation.py
	$(PY) bench/bridge.py
	$(PY) bench/fleet.py

# The second database too: the migrations' check reads every alias's history.
check: build db django
	@scripts/pg.sh createdb "$$PGDATABASE"
	@scripts/pg.sh createdb "$$PGDATABASE"_other
	@cd host && $(PY) -m orvane.preflight
	@cd host && $(PY) manage.py check --database default && DJANGO_DEBUG=1 $(PY) manage.py check
	@cd host && $(PY) manage.py makemigrations --check --dry-run

clean:
	rm -rf build build-* host/.modules-built-in
	find host -name '*.so' -delete
