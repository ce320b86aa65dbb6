# The quick start: `make run` converts the example picture, `make test` runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PCEBG = $(BUILD)/pcebg
EXAMPLE_DIR = $(BUILD)/example

.PHONY: all build run test bench fuzz develop sanitize format format-check clean install package

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Makes the example picture and converts it; the results land in build/example.
run: build
	@mkdir -p $(EXAMPLE_DIR)
	@$(BUILD)/pcebg_example_picture $(EXAMPLE_DIR)/example.bmp
	@echo "pcebg -o $(EXAMPLE_DIR) $(EXAMPLE_DIR)/example.bmp"
	@$(PCEBG) -o $(EXAMPLE_DIR) $(EXAMPLE_DIR)/example.bmp
	@ls -l $(EXAMPLE_DIR)/bmp.pal $(EXAMPLE_DIR)/bmp.set $(EXAMPLE_DIR)/bmp.map

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# A build with AddressSanitizer and UndefinedBehaviorSanitizer, and its tests.
sanitize:
	@$(MAKE) --no-print-directory test BUILD=build-sanitize CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Debug -DPCEBG_SANITIZERS=ON"

# The whole-run benchmark and the benchmarks of the passes (not part of `make test`): pcebg
# against cp on three pictures, with a build without the preview window beside it.
bench: build
	@cmake -S . -B $(BUILD)-nowindow -DCMAKE_BUILD_TYPE=Release -DPCEBG_TESTS=OFF \
	  -DSDL2_INCLUDE_DIR=SDL2_INCLUDE_DIR-NOTFOUND $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD)-nowindow -j $(JOBS) --target pcebg
	@bench/run.sh $(BUILD) $(BUILD)-nowindow/pcebg

# Fuzzes the header check and the whole conversion for SECONDS (default 60) with libFuzzer.
fuzz:
	@fuzz/run.sh $(or $(SECONDS),60)

develop:
	@$(MAKE) --no-print-directory test BUILD=build-develop CMAKE_FLAGS="-DPCEBG_DEVELOP=ON"

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

format-check:
	@clang-format --dry-run -Werror $$(git ls-files '*.cpp' '*.h')

# Installs the built tree (build first): PREFIX (default /usr/local) and DESTDIR as usual.
PREFIX ?=
install:
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package: $(BUILD)/pcebg_VERSION_ARCH.deb.
package: build
	@cd $(BUILD) && cpack -G DEB

clean:
	rm -rf build build-*

-include viewer/rom.mk
