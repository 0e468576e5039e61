# make test   set everything up on a fresh Debian 12 machine and run every test
# make demo   the same set-up, then the demonstration on the private database
# make bench  the same set-up, then the tunnel subnet allocation benchmark
PY := /usr/bin/python3
JOBS ?= $(shell nproc)
PGDATABASE ?= orvane
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build db db-stop test demo bench check clean

all: build

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B build -DPython_EXECUTABLE=$(PY) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j $(JOBS)

db: deps
	@scripts/pg.sh start

db-stop:
	@scripts/pg.sh stop

test: build db
	$(PY) -m pytest $(PYTEST_ARGS)

demo: build db
	@scripts/pg.sh createdb $(PGDATABASE)
	@cd host && PGDATABASE=$(PGDATABASE) $(PY) manage.py migrate -v0
	@cd host && PGDATABASE=$(PGDATABASE) $(PY) manage.py createcachetable
	@cd host && PGDATABASE=$(PGDATABASE) $(PY) manage.py demo

bench: build db
	$(PY) bench/allocation.py
	$(PY) bench/fleet.py

check: build db
	@cd host && $(PY) manage.py check && DJANGO_DEBUG=1 $(PY) manage.py check
	@cd host && $(PY) manage.py makemigrations --check --dry-run

clean:
	rm -rf build
	find host -name '*.so' -delete
