# make build   set up the dependencies (scripts/bootstrap) and build into build/
# make test    build, then run the C++ and the Python tests
# make bench   build, then run the benchmarks and print their ratios
# make lint    check the Python (ruff), C++ (clang-format) and CMake (cmake-format) sources
# make format  rewrite them in that style
# make demo    build, then run a whole pipeline against the simulated pH meter
#              (ARGS="..." passes options to it; ARGS=--help lists them)
# make soak    build, then call every op and the demo pipeline many times in one process and
#              fail when memory, file descriptors, threads or meter sessions grow
#              (ARGS="--scale 0.01" for a short form)
# make fuzz    build the libFuzzer targets of tests/fuzz with clang into build-fuzz (the bootstrap
#              installs clang when missing), re-run their saved crash inputs, then fuzz each for
#              FUZZ_SECONDS (default 300) and print one line per target
# make fuzz-short  the same, 20 seconds per target
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
VENV_PYTHON := .venv/bin/python
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DUCKDB_ROOT ?= $(CURDIR)/.deps/duckdb
OPEN62541_ROOT ?= $(CURDIR)/.deps/open62541/root
GTEST_ROOT ?= $(CURDIR)/.deps/gtest/root

.PHONY: all bootstrap configure build test test-cpp test-python bench demo soak lint format clean fuzz fuzz-short

all: build

bootstrap:
	@bash scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VENV_PYTHON) \
	  -Dpybind11_DIR="$$($(VENV_PYTHON) -m pybind11 --cmakedir)" \
	  -DDUCKDB_ROOT="$(DUCKDB_ROOT)" -DOPEN62541_ROOT="$(OPEN62541_ROOT)" \
	  -DGTEST_ROOT="$(GTEST_ROOT)" >/dev/null

# The default build tree is also the one the venv imports (scripts/develop.py): after
# `make build`, .venv/bin/python and .venv/bin/flenmor find flenmor and velsarin from any folder.
# Other trees (BUILD=...) are used through PYTHONPATH=src:BUILD/python.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)
ifeq ($(BUILD),build)
	@$(VENV_PYTHON) scripts/develop.py $(BUILD)
endif

test-cpp: build
	@ctest --test-dir $(BUILD) --output-on-failure

test-python: build
	@VELSARIN_BUILD_DIR=$(CURDIR)/$(BUILD) $(VENV_PYTHON) -m pytest

test: test-cpp test-python

bench: build
	@VELSARIN_BUILD_DIR=$(CURDIR)/$(BUILD) $(VENV_PYTHON) bench/run.py

demo: build
	@VELSARIN_BUILD_DIR=$(CURDIR)/$(BUILD) $(VENV_PYTHON) scripts/demo.py $(ARGS)

soak: build
	@VELSARIN_BUILD_DIR=$(CURDIR)/$(BUILD) $(VENV_PYTHON) scripts/soak.py $(ARGS)

CPP_SOURCES = $$(git ls-files '*.cpp' '*.hpp')
CMAKE_SOURCES = $$(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake')

lint: bootstrap
	@.venv/bin/ruff check --quiet .
	@.venv/bin/ruff format --check --quiet .
	@.venv/bin/clang-format --dry-run --Werror $(CPP_SOURCES)
	@.venv/bin/cmake-format --check $(CMAKE_SOURCES)

format: bootstrap
	@.venv/bin/ruff check --quiet --fix .
	@.venv/bin/ruff format --quiet .
	@.venv/bin/clang-format -i $(CPP_SOURCES)
	@.venv/bin/cmake-format -i $(CMAKE_SOURCES)

clean:
	rm -rf $(BUILD)

# The fuzz targets build on their own (tests/fuzz/CMakeLists.txt), with no Python or libraries.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
FUZZ_CXX ?= clang++
FUZZ_TARGETS = fuzz_signal_core fuzz_placeholders fuzz_sanitize_identifier fuzz_node_id_text \
  fuzz_csv_field

fuzz:
	@FUZZ_CXX=$(FUZZ_CXX) bash scripts/bootstrap fuzz
	@cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-short:
	@$(MAKE) fuzz FUZZ_SECONDS=20
