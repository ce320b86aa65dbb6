# Viewer ROM: `make rom PICTURE=path/to/title.bmp` (from the repository root)
#
#   1. converts the picture into a folder of its own, $(ROM_BUILD)/path/to/title/
#      (build/rom/path/to/title/ from the root Makefile), with $(PCEBG) --no-window -o that
#      folder, --header picture.inc in it (the layout, as assembler equates) and the options
#      that PCEBG_FLAGS and the layout variables below give;
#   2. assembles viewer/viewer.s in that folder, so that its .include and .incbin lines read
#      the header and the three files just made there and nothing else, and links
#      path/to/title.pce, a HuCard image that shows the picture (64 KiB, or 128 KiB when the
#      map and the tiles pass 56 KiB).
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
# With --sprites WxH in PCEBG_FLAGS the picture is a sprite sheet: the conversion writes
# spr.pat, spr.pal and spr.tab, picture.inc, and --render render.png, whose width gives the
# grid's columns; the ROM shows the frames as hardware sprites on that grid
# (viewer/viewer_sprites.s), as many of the first ones as the hardware shows. PALETTES (or
# --palettes) names the sprite palettes, --sprite-base the patterns' VRAM address; ROM_MODE
# works as for a picture.
#
# Only the .pce is written beside the picture. The folder follows the picture's path (relative
# to the current directory, or absolute), so two pictures never share one, and a picture newer
# than its folder's files is converted again.
#
# `make rom-asm PICTURE=path/to/title.bmp` does step 2 alone, from the bmp.pal, bmp.set,
# bmp.map and picture.inc already in the picture's folder (for files edited by hand), or the
# sprite files, picture.inc and render.png, with ROM_MODE and PCEBG_FLAGS's --compress or
# --sprites.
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
                  viewer_copy.s viewer_sprites.s pce_hw.inc viewer.cfg rom.mk)

ifneq ($(strip $(PICTURE)),)
ROM_NAME := $(basename $(notdir $(PICTURE)))
ROM_FILE := $(patsubst %/,%,$(dir $(PICTURE)))/$(ROM_NAME).pce
# The picture's path without its extension, relative to the current directory when it lies
# below it; an absolute path loses its leading slash.
ROM_KEY := $(patsubst /%,%,$(patsubst $(CURDIR)/%,%,$(abspath $(basename $(PICTURE)))))
ROM_DIR ?= $(ROM_BUILD)/$(ROM_KEY)
# $(call pcebg_flag,--option): the value of the last --option in PCEBG_FLAGS, else nothing.
pcebg_flag = $(shell set -- $(PCEBG_FLAGS); v=; while [ $$# -gt 1 ]; do \
  [ "$$1" != $(1) ] || v=$$2; shift; done; echo $$v)
ROM_MODE_FLAGS := $(if $(ROM_MODE),-D SCREEN_WIDTH=$(ROM_MODE))
ifneq ($(ROM_MODE),)
ifeq ($(filter 256 320 336 352 512,$(ROM_MODE)),)
$(error ROM_MODE=$(ROM_MODE) is not 256, 320, 336, 352 or 512)
endif
endif
# The layout comes from the header that the conversion writes beside its files, picture.inc
# (pcebg --header): for a picture the map's columns and rows, the tile base, the palettes, the
# tile count and the screen mode, which ROM_MODE overrides; for a sprite sheet the frame size,
# the patterns' VRAM address, the palettes and the files' sizes.
ROM_HEADER := $(ROM_DIR)/picture.inc
define check_header
	@[ -f $(ROM_HEADER) ] || { echo "$(ROM_HEADER): no such file; the ROM takes its layout" \
	  "from it (pcebg --header $(ROM_HEADER))" >&2; exit 1; }
endef
# --sprites WxH in PCEBG_FLAGS: the picture is a sprite sheet, the ROM shows its frames.
ROM_SPRITES := $(call pcebg_flag,--sprites)
ifneq ($(ROM_SPRITES),)
# The grid of frames that pcebg --render draws, whose width (its PNG's, bytes 16-19 of IHDR)
# gives the sheet's columns.
ROM_RENDER := $(ROM_DIR)/render.png
ROM_DATA := $(addprefix $(ROM_DIR)/,spr.pat spr.pal spr.tab) $(ROM_RENDER) $(ROM_HEADER)
ROM_BANKED := $(addprefix $(ROM_DIR)/,spr.pat spr.tab)
ROM_PCEBG_FLAGS := $(strip $(PCEBG_FLAGS) $(if $(PALETTES),--palettes $(PALETTES)) \
  --render $(ROM_RENDER) --header $(ROM_HEADER))
ROM_ASM_FLAGS := $(strip $(ROM_MODE_FLAGS) -D SPRITES=1)
define assemble_input
	$(check_header)
	@[ -f $(ROM_RENDER) ] || { echo "$(ROM_RENDER): no such file; the ROM takes the sheet's" \
	  "columns from it (pcebg --render $(ROM_RENDER))" >&2; exit 1; }
	@set -- $$(od -An -v -tu1 -j16 -N4 $(ROM_RENDER)) && \
	  echo "-D GRID_WIDTH=$$(( (($$1 * 256 + $$2) * 256 + $$3) * 256 + $$4 ))" \
	    >$(ROM_DIR)/grid-width
endef
ROM_ASM_INPUT := $$(cat grid-width)
ROM_ASM_LEFT := grid-width
else
# --compress in PCEBG_FLAGS: the tiles and the map as ZX0 streams.
ROM_COMPRESS := $(call pcebg_flag,--compress)
ifeq ($(filter-out zx0 zx0-vram,$(ROM_COMPRESS)),)
ROM_SUFFIX := $(if $(ROM_COMPRESS),.zx0)
else
$(error PCEBG_FLAGS: the viewer ROM reads bmp.set and bmp.map plain or from --compress zx0 or \
  zx0-vram, not --compress $(ROM_COMPRESS))
endif
ROM_SET := $(ROM_DIR)/bmp.set$(ROM_SUFFIX)
ROM_MAP := $(ROM_DIR)/bmp.map$(ROM_SUFFIX)
ROM_DATA := $(ROM_DIR)/bmp.pal $(ROM_SET) $(ROM_MAP) $(ROM_HEADER)
ROM_BANKED := $(ROM_MAP) $(ROM_SET)
ROM_PCEBG_FLAGS := $(strip $(PCEBG_FLAGS) $(if $(TILE_BASE),--tile-base $(TILE_BASE)) \
  $(if $(PALETTES),--palettes $(PALETTES)) $(if $(MAP_WIDTH),--map-width $(MAP_WIDTH)) \
  --header $(ROM_HEADER))
ROM_ASM_FLAGS := $(strip $(ROM_MODE_FLAGS) $(if $(ROM_COMPRESS),-D ZX0_FILES=1))
define assemble_input
	$(check_header)
endef
endif

# ca65 looks for an .incbin file in the current directory first, then in the source's folder,
# and for an .include file in the -I folders, here the current one first: run in the picture's
# folder, it reads that folder's files whatever else lies around. The ROM has 8, 16, 32...
# banks: bank 0 and at least enough for the data (the map and the tiles, or the patterns and
# the sprite table).
define assemble_rom
	$(assemble_input)
	cd $(ROM_DIR) && $(CA65) --cpu huc6280 -I . -I $(VIEWER_SOURCE_DIR) $(ROM_ASM_FLAGS) \
	    $(ROM_ASM_INPUT) -o $(ROM_NAME).o $(VIEWER_SOURCE_DIR)/viewer.s
	data=$$(cat $(ROM_BANKED) | wc -c) && banks=8 && \
	  while [ $$(( (banks - 1) * 8192 )) -lt $$data ]; do banks=$$(( banks * 2 )); done && \
	  $(LD65) -C $(VIEWER_DIR)/viewer.cfg -D __DATA_BANKS__=$$(( banks - 1 )) -o $(ROM_FILE) \
	    $(ROM_DIR)/$(ROM_NAME).o
	rm -f $(ROM_DIR)/$(ROM_NAME).o $(addprefix $(ROM_DIR)/,$(ROM_ASM_LEFT))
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

# One converter run writes the three files and the header, or the sprite files and the PNG
# (grouped target, GNU make 4.3+).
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
	  "(writes path/to/title.pce; PCEBG_FLAGS=\"--sprites WxH\" for a sprite sheet)" >&2
	@false
endif

.DEFAULT_GOAL := $(VIEWER_SAVED_DEFAULT_GOAL)
