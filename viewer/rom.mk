# Viewer ROM: `make rom PICTURE=path/to/title.bmp` (from the repository root)
#
#   1. converts the picture into a folder of its own, $(ROM_BUILD)/path/to/title/
#      (build/rom/path/to/title/ from the root Makefile), with $(PCEBG) --no-window -o that
#      folder and the options that PCEBG_FLAGS and the layout variables below give;
#   2. assembles viewer/viewer.s in that folder, so that its .incbin lines read the three
#      files just made there and nothing else, and links path/to/title.pce, a HuCard image
#      that shows the picture (64 KiB, or 128 KiB when the map and the tiles pass 56 KiB).
#
# The variables (all optional):
#   ROM_MODE=256|320|336|352|512  the screen's width in dots; by default the widest of these
#                                 that the picture fills (256 for a narrower picture)
#   PCEBG_FLAGS=...               more pcebg options, e.g. --dither (a picture of another size
#                                 than 352 x 224 needs a quality mode); with --compress zx0 or
#                                 --compress zx0-vram the ROM holds bmp.set.zx0 and bmp.map.zx0
#                                 and decompresses them to VRAM
#   TILE_BASE=N                   pcebg --tile-base N: the ROM loads the tiles at VRAM word 16 N
#   PALETTES=FIRST-LAST           pcebg --palettes FIRST-LAST: the ROM loads bmp.pal at VCE
#                                 colour 16 FIRST
#   MAP_WIDTH=32|64|128           pcebg --map-width W: the ROM's BAT is that wide
# Other values convert, or assemble, again.
#
# Only the .pce is written beside the picture. The folder follows the picture's path (relative
# to the current directory, or absolute), so two pictures never share one, and a picture newer
# than its folder's files is converted again.
#
# `make rom-asm PICTURE=path/to/title.bmp` does step 2 alone, from the bmp.pal, bmp.set and
# bmp.map already in the picture's folder (for files edited by hand), with the same variables.
# ROM_DIR=folder names another folder for both steps.
#
# The root Makefile includes this file, and builds $(PCEBG) first when needed;
# `make -f viewer/rom.mk rom ...` works too. Paths with blanks are not supported (make's rule).

# Whatever goal the including Makefile has as its default stays its default.
VIEWER_SAVED_DEFAULT_GOAL := $(.DEFAULT_GOAL)

PCEBG ?= build/pcebg
CA65 ?= ca65
LD65 ?= ld65
# The root Makefile keeps the pictures' folders in its build tree; used on its own (as installed
# with the package) this file keeps them in the user's cache, under the current directory's path.
ROM_BUILD ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/pcebg/rom$(CURDIR)

# This file's folder, whichever way it was read (include or -f).
VIEWER_DIR := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
VIEWER_SOURCE_DIR := $(abspath $(VIEWER_DIR))
VIEWER_SOURCES := $(addprefix $(VIEWER_DIR)/,viewer.s viewer_plain.s viewer_zx0.s zx0_vram.s \
                  pce_hw.inc viewer.cfg rom.mk)

# The width in pixels of a BMP, PNG or JPEG picture, from its header (empty for another file):
# BMP's at byte 18 (16 bits in the 12-byte header, else 32), PNG's at byte 16 (IHDR), JPEG's
# in its frame header (markers SOF0-SOF15 but DHT, JPG and DAC), 7 bytes after the marker.
define picture_width_awk
{ for (i = 1; i <= NF; i++) b[n++] = $$i; }
END {
  if (b[0] == 66 && b[1] == 77) {
    if (b[14] == 12) print b[18] + 256 * b[19]; else print b[18] + 256 * (b[19] + 256 * b[20]);
  } else if (b[0] == 137 && b[1] == 80 && b[2] == 78 && b[3] == 71) {
    print (b[17] * 256 + b[18]) * 256 + b[19];
  } else if (b[0] == 255 && b[1] == 216) {
    for (i = 2; i + 8 < n; ) {
      if (b[i] != 255) { i++; continue; }
      m = b[i + 1];
      if (m == 255) { i++; continue; }
      if (m == 1 || (m >= 208 && m <= 216)) { i += 2; continue; }
      if (m >= 192 && m <= 207 && m != 196 && m != 200 && m != 204) { print b[i + 7] * 256 + b[i + 8]; exit; }
      i += 2 + b[i + 2] * 256 + b[i + 3];
    }
  }
}
endef
# The length of the data that a ZX0 stream decompresses to, from the stream's bytes (od -tu1),
# or a line on the standard error that it is no whole stream (and a failure). The stream's
# layout is described in viewer/zx0_vram.s; this follows its codes without writing the data.
define zx0_measure_awk
function bit() {
  if (left == 0) { if (p >= n) { bad = 1; return 1; } cur = b[p++]; left = 8; }
  left--; return int(cur / 2 ^ left) % 2;
}
function gamma(flag,   v) {
  v = 1; while (flag == 0 && !bad) { v = v * 2 + bit(); flag = bit(); } return v;
}
{ for (i = 1; i <= NF; i++) b[n++] = $$i; }
END {
  for (;;) {
    c = gamma(bit()); p += c; size += c;
    if (bit() == 0) { size += gamma(bit()); if (bit() == 0) continue; }
    for (;;) {
      high = gamma(bit());
      if (bad || high >= 256) break;
      if (p >= n) { bad = 1; break; }
      offset = high * 128 - int(b[p] / 2); c = gamma(b[p++] % 2) + 1;
      if (offset > size) bad = 1;
      size += c;
      if (bit() == 0) break;
    }
    if (bad || high >= 256 || p > n) break;
  }
  if (bad || p != n || size > 65535) { print file ": no whole ZX0 stream" > "/dev/stderr"; exit 1; }
  print size;
}
endef
define viewer_newline


endef

ifneq ($(strip $(PICTURE)),)
ROM_NAME := $(basename $(notdir $(PICTURE)))
ROM_FILE := $(patsubst %/,%,$(dir $(PICTURE)))/$(ROM_NAME).pce
# The picture's path without its extension, relative to the current directory when it lies
# below it; an absolute path loses its leading slash.
ROM_KEY := $(patsubst /%,%,$(patsubst $(CURDIR)/%,%,$(abspath $(basename $(PICTURE)))))
ROM_DIR ?= $(ROM_BUILD)/$(ROM_KEY)
# --compress in PCEBG_FLAGS (the last one counts): the tiles and the map as ZX0 streams.
ROM_COMPRESS := $(shell set -- $(PCEBG_FLAGS); c=; while [ $$# -gt 1 ]; do \
  [ "$$1" != --compress ] || c=$$2; shift; done; echo $$c)
ifeq ($(filter-out zx0 zx0-vram,$(ROM_COMPRESS)),)
ROM_SUFFIX := $(if $(ROM_COMPRESS),.zx0)
else
$(error PCEBG_FLAGS: the viewer ROM reads bmp.set and bmp.map plain or from --compress zx0 or \
  zx0-vram, not --compress $(ROM_COMPRESS))
endif
ROM_SET := $(ROM_DIR)/bmp.set$(ROM_SUFFIX)
ROM_MAP := $(ROM_DIR)/bmp.map$(ROM_SUFFIX)
ROM_DATA := $(ROM_DIR)/bmp.pal $(ROM_SET) $(ROM_MAP)

# The layout: the screen mode, the words of a map row, the tile base, the first palette.
ROM_PICTURE_WIDTH := $(shell od -An -v -tu1 -N 262144 '$(PICTURE)' 2>/dev/null | \
  awk '$(subst $(viewer_newline), ,$(picture_width_awk))')
ROM_WIDTH_KNOWN := $(if $(filter-out 0,$(ROM_PICTURE_WIDTH)),yes)
ROM_MODE ?= $(if $(ROM_WIDTH_KNOWN),$(shell for mode in 512 352 336 320; do \
  [ $(ROM_PICTURE_WIDTH) -lt $$mode ] || { echo $$mode; exit; }; done; echo 256))
ROM_MAP_COLUMNS := $(or $(MAP_WIDTH),$(if $(ROM_WIDTH_KNOWN),$(shell echo $$(( \
  $(ROM_PICTURE_WIDTH) / 8 )))))
ROM_FIRST_PALETTE := $(or $(firstword $(subst -, ,$(PALETTES))),0)
ROM_PCEBG_FLAGS := $(strip $(PCEBG_FLAGS) $(if $(TILE_BASE),--tile-base $(TILE_BASE)) \
  $(if $(PALETTES),--palettes $(PALETTES)) $(if $(MAP_WIDTH),--map-width $(MAP_WIDTH)))
ROM_ASM_FLAGS := -D SCREEN_WIDTH=$(ROM_MODE) -D MAP_COLUMNS=$(ROM_MAP_COLUMNS) \
  -D TILE_BASE=$(or $(TILE_BASE),256) -D PALETTE_FIRST=$(ROM_FIRST_PALETTE) \
  $(if $(ROM_COMPRESS),-D ZX0_FILES=1)
ifeq ($(and $(ROM_MODE),$(ROM_MAP_COLUMNS)),)
$(error $(PICTURE): no width read from it (a BMP, PNG or JPEG file); give ROM_MODE=... and \
  MAP_WIDTH=...)
endif
ifeq ($(filter 256 320 336 352 512,$(ROM_MODE)),)
$(error ROM_MODE=$(ROM_MODE) is not 256, 320, 336, 352 or 512)
endif

# ca65 looks for an .incbin file in the current directory first, then in the source's folder:
# run in the picture's folder, it reads that folder's files whatever else lies around. The ROM
# has 8, 16, 32... banks: bank 0 and at least enough for the map and the tiles. The ZX0
# streams' lengths once decompressed (which the assembler checks as it checks the plain files')
# come from zx0_measure_awk.
define measure_zx0
	@zx0_measure() { od -An -v -tu1 $(ROM_DIR)/$$1 | \
	  awk -v file=$(ROM_DIR)/$$1 '$(subst $(viewer_newline), ,$(zx0_measure_awk))'; } && \
	map=$$(zx0_measure bmp.map.zx0) && set=$$(zx0_measure bmp.set.zx0) && \
	echo "-D MAP_BYTES=$$map -D TILESET_BYTES=$$set" >$(ROM_DIR)/zx0-sizes
endef
define assemble_rom
	$(if $(ROM_COMPRESS),$(measure_zx0))
	cd $(ROM_DIR) && $(CA65) --cpu huc6280 -I $(VIEWER_SOURCE_DIR) $(ROM_ASM_FLAGS) \
	    $(if $(ROM_COMPRESS),$$(cat zx0-sizes)) -o $(ROM_NAME).o $(VIEWER_SOURCE_DIR)/viewer.s
	data=$$(( $$(wc -c <$(ROM_MAP)) + $$(wc -c <$(ROM_SET)) )) && banks=8 && \
	  while [ $$(( (banks - 1) * 8192 )) -lt $$data ]; do banks=$$(( banks * 2 )); done && \
	  $(LD65) -C $(VIEWER_DIR)/viewer.cfg -D __DATA_BANKS__=$$(( banks - 1 )) -o $(ROM_FILE) \
	    $(ROM_DIR)/$(ROM_NAME).o
	rm -f $(ROM_DIR)/$(ROM_NAME).o $(ROM_DIR)/zx0-sizes
endef

# The options of the last conversion and assembly, each in a file rewritten only when they
# change, so that other options convert or assemble again.
define keep_options
	@mkdir -p $(ROM_DIR)
	@echo '$(1)' | cmp -s - $@ || echo '$(1)' >$@
endef

.PHONY: rom rom-asm viewer-options
rom: $(ROM_FILE)

$(ROM_DIR)/pcebg-options: viewer-options
	$(call keep_options,$(ROM_PCEBG_FLAGS))

$(ROM_DIR)/rom-options: viewer-options
	$(call keep_options,$(ROM_ASM_FLAGS))

# One converter run writes all three files (grouped target, GNU make 4.3+).
$(ROM_DATA) &: $(PICTURE) $(PCEBG) $(ROM_DIR)/pcebg-options
	@mkdir -p $(ROM_DIR)
	$(PCEBG) --no-window $(ROM_PCEBG_FLAGS) -o $(ROM_DIR) $(PICTURE)

$(ROM_FILE): $(ROM_DATA) $(VIEWER_SOURCES) $(ROM_DIR)/rom-options
	$(assemble_rom)

rom-asm:
	$(assemble_rom)
else
.PHONY: rom rom-asm
rom rom-asm:
	@echo "usage: make $@ PICTURE=path/to/title.bmp [ROM_MODE=256|320|336|352|512]" \
	  "[PCEBG_FLAGS=...] [TILE_BASE=N] [PALETTES=FIRST-LAST] [MAP_WIDTH=32|64|128]" \
	  "(writes path/to/title.pce)" >&2
	@false
endif

.DEFAULT_GOAL := $(VIEWER_SAVED_DEFAULT_GOAL)
