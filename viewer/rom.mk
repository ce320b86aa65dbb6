# Viewer ROM: `make rom PICTURE=path/to/title.bmp` (from the repository root)
#
#   1. converts the picture into a folder of its own, $(ROM_BUILD)/path/to/title/
#      (build/rom/path/to/title/ from the root Makefile), with $(PCEBG) --no-window -o that
#      folder;
#   2. assembles viewer/viewer.s in that folder, so that its .incbin lines read the three
#      files just made there and nothing else, and links path/to/title.pce, a 64 KiB HuCard
#      image that shows the picture.
#
# Only the .pce is written beside the picture. The folder follows the picture's path (relative
# to the current directory, or absolute), so two pictures never share one, and a picture newer
# than its folder's files is converted again.
#
# `make rom-asm PICTURE=path/to/title.bmp` does step 2 alone, from the bmp.pal, bmp.set and
# bmp.map already in the picture's folder (for files edited by hand). ROM_DIR=folder names
# another folder for both steps.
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
VIEWER_SOURCES := $(VIEWER_DIR)/viewer.s $(VIEWER_DIR)/pce_hw.inc $(VIEWER_DIR)/viewer.cfg \
                  $(VIEWER_DIR)/rom.mk

ifneq ($(strip $(PICTURE)),)
ROM_NAME := $(basename $(notdir $(PICTURE)))
ROM_FILE := $(patsubst %/,%,$(dir $(PICTURE)))/$(ROM_NAME).pce
# The picture's path without its extension, relative to the current directory when it lies
# below it; an absolute path loses its leading slash.
ROM_KEY := $(patsubst /%,%,$(patsubst $(CURDIR)/%,%,$(abspath $(basename $(PICTURE)))))
ROM_DIR ?= $(ROM_BUILD)/$(ROM_KEY)
ROM_DATA := $(ROM_DIR)/bmp.pal $(ROM_DIR)/bmp.set $(ROM_DIR)/bmp.map

# ca65 looks for an .incbin file in the current directory first, then in the source's folder:
# run in the picture's folder, it reads that folder's files whatever else lies around.
define assemble_rom
	cd $(ROM_DIR) && $(CA65) --cpu huc6280 -I $(VIEWER_SOURCE_DIR) -o $(ROM_NAME).o \
	    $(VIEWER_SOURCE_DIR)/viewer.s
	$(LD65) -C $(VIEWER_DIR)/viewer.cfg -o $(ROM_FILE) $(ROM_DIR)/$(ROM_NAME).o
	rm -f $(ROM_DIR)/$(ROM_NAME).o
endef

.PHONY: rom rom-asm
rom: $(ROM_FILE)

# One converter run writes all three files (grouped target, GNU make 4.3+).
$(ROM_DATA) &: $(PICTURE) $(PCEBG)
	@mkdir -p $(ROM_DIR)
	$(PCEBG) --no-window -o $(ROM_DIR) $(PICTURE)

$(ROM_FILE): $(ROM_DATA) $(VIEWER_SOURCES)
	$(assemble_rom)

rom-asm:
	$(assemble_rom)
else
.PHONY: rom rom-asm
rom rom-asm:
	@echo "usage: make $@ PICTURE=path/to/title.bmp  (writes path/to/title.pce)" >&2
	@false
endif

.DEFAULT_GOAL := $(VIEWER_SAVED_DEFAULT_GOAL)
