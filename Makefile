# The quick start: `make run` converts the example picture, `make test` runs every test. Each
# first installs the Debian packages it needs that are missing (packaging/packages.txt).
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PCEBG = $(BUILD)/pcebg
EXAMPLE_DIR = $(BUILD)/example
# Installs the missing packages of the needs named after it; `SETUP=true` leaves that out.
SETUP ?= packaging/install-packages.sh
# CMake's build as a make of its own, without make's "Entering directory" lines.
CMAKE_BUILD = env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build $(BUILD) -j $(JOBS)

.PHONY: all build run test bench bench-quality fuzz develop sanitize format format-check clean install \
        package FORCE

all: build

# The build tree configured; CMake's output is kept in $(BUILD)/configure.log and shown only when
# the step fails.
define configure
	@mkdir -p $(BUILD)
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >$(BUILD)/configure.log \
	  2>&1 || { cat $(BUILD)/configure.log >&2; exit 1; }
endef
# The optional parts that the configure step found, one line each.
define summary
	@sed -n 's/^-- pcebg: //p' $(BUILD)/configure.log
endef
# $(call quietly,TARGETS): those targets built, the output shown only for warnings or a failure.
define quietly
	@$(CMAKE_BUILD) --target $(1) >$(BUILD)/build.log 2>&1 || { cat $(BUILD)/build.log >&2; exit 1; }
	@grep -A3 'warning:' $(BUILD)/build.log >&2 || true
endef

build:
	@$(SETUP) run
	$(configure)
	$(summary)
	@$(CMAKE_BUILD)

# Makes the example picture and converts it; the results land in build/example. Only the
# converter and the example picture are built.
run:
	@$(SETUP) run
	$(configure)
	$(summary)
	$(call quietly,pcebg pcebg_example_picture)
	@mkdir -p $(EXAMPLE_DIR)
	@$(BUILD)/pcebg_example_picture $(EXAMPLE_DIR)/example.bmp
	@echo "pcebg -o $(EXAMPLE_DIR) $(EXAMPLE_DIR)/example.bmp"
	@$(PCEBG) -o $(EXAMPLE_DIR) $(EXAMPLE_DIR)/example.bmp
	@echo "results: $(EXAMPLE_DIR)/bmp.pal, bmp.set and bmp.map"

# Every test; the run ends with the count of skipped tests and why each skipped.
test:
	@$(SETUP) run test rom
	$(configure)
	$(summary)
	@$(CMAKE_BUILD)
	@cd $(BUILD) && status=0 && \
	  { ctest --output-on-failure -j $(JOBS) --output-junit ctest-results.xml || status=$$?; } && \
	  python3 $(CURDIR)/tests/report_skipped.py ctest-results.xml && exit $$status

# `make rom` converts with the converter of this tree: it is built first when needed.
$(BUILD)/pcebg: FORCE
	@$(SETUP) run
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	  mkdir -p $(BUILD) && cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) \
	    >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log >&2; exit 1; }; fi
	$(call quietly,pcebg)

# A build with AddressSanitizer and UndefinedBehaviorSanitizer, and its tests.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-sanitize CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DPCEBG_SANITIZERS=ON"

# The whole-run benchmark and the benchmarks of the passes (not part of `make test`): pcebg
# against cp on three pictures, with a build without the preview window beside it.
bench: build
	@$(SETUP) bench
	@cmake -S . -B $(BUILD)-nowindow -DCMAKE_BUILD_TYPE=Release -DPCEBG_TESTS=OFF \
	  -DSDL2_INCLUDE_DIR=SDL2_INCLUDE_DIR-NOTFOUND $(CMAKE_FLAGS) >/dev/null
	@env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build $(BUILD)-nowindow -j $(JOBS) --target pcebg
	@bench/run.sh $(BUILD) $(BUILD)-nowindow/pcebg

# The picture-quality benchmark: every mode on eight pictures, the tables of doc/quality.md, one
# side-by-side picture per photograph in $(BUILD)/quality, and whole runs against cp (PAIRS
# pairs each, default 1000). Needs python3-numpy, python3-pil, python3-scipy, python3-skimage and
# imagemagick; butteraugli where it is installed.
PYTHON ?= $(if $(wildcard /usr/bin/python3),/usr/bin/python3,python3)
PAIRS ?= 1000
bench-quality: build
	@$(SETUP) bench
	@$(PYTHON) bench/quality_bench.py $(BUILD) --out $(BUILD)/quality --speed --pairs $(PAIRS)

# Fuzzes the header check and the whole conversion for SECONDS (default 60) with libFuzzer.
fuzz:
	@$(SETUP) run fuzz
	@fuzz/run.sh $(or $(SECONDS),60)

develop:
	@$(MAKE) --no-print-directory test BUILD=build-develop CMAKE_FLAGS="-DPCEBG_DEVELOP=ON"

format:
	@$(SETUP) format
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@$(SETUP) format
	@clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# Installs the built tree (build first): PREFIX (default /usr/local) and DESTDIR as usual.
PREFIX ?=
install:
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package: $(BUILD)/pcebg_VERSION_ARCH.deb.
package: build
	@$(SETUP) package
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-*

# `make rom PICTURE=... [ROM_MODE=256|320|336|352|512] [PCEBG_FLAGS=...] [TILE_BASE=N]
# [PALETTES=FIRST-LAST] [MAP_WIDTH=W]` (viewer/rom.mk) keeps each picture's folder under build/rom.
ROM_BUILD ?= $(BUILD)/rom
-include viewer/rom.mk

# The assembler and linker of `make rom`.
.PHONY: rom-packages
rom-packages:
	@$(SETUP) rom
ifneq ($(strip $(PICTURE)),)
$(ROM_DATA) $(ROM_FILE): | rom-packages
endif
