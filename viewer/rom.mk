# Viewer ROM: `make rom PICTURE=path/to/title.bmp` (from the repository root)
#
#   1. runs the converter, $(PCEBG) -o path/to path/to/title.bmp, which writes
#      bmp.pal, bmp.set and bmp.map next to the picture;
#   2. assembles viewer/viewer.s with those three files and links
#      path/to/title.pce, a 64 KiB HuCard image that shows the picture.
#
# `make rom-asm PICTURE=path/to/title.bmp` does step 2 alone, from the
# bmp.pal/bmp.set/bmp.map already in the picture's folder (for files edited
# by hand, or written by another run).
#
# The root Makefile includes this file; `make -f viewer/rom.mk rom ...` works too.

# Whatever goal the including Makefile has as its default stays its default.
VIEWER_SAVED_DEFAULT_GOAL := $(.DEFAULT_GOAL)

PCEBG ?= build/pcebg
CA65 ?= ca65
LD65 ?= ld65

# This file's folder, whichever way it was read (include or -f).
VIEWER_DIR := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
VIEWER_SOURCES := $(VIEWER_DIR)/viewer.s $(VIEWER_DIR)/pce_hw.inc $(VIEWER_DIR)/viewer.cfg \
                  $(VIEWER_DIR)/rom.mk

ifneq ($(strip $(PICTURE)),)
ROM_DIR := $(patsubst %/,%,$(dir $(PICTURE)))
ROM_NAME := $(basename $(notdir $(PICTURE)))
ROM_FILE := $(ROM_DIR)/$(ROM_NAME).pce
ROM_OBJECT := $(ROM_DIR)/$(ROM_NAME).o
ROM_DATA := $(ROM_DIR)/bmp.pal $(ROM_DIR)/bmp.set $(ROM_DIR)/bmp.map

.PHONY: rom rom-asm
rom: $(ROM_FILE)

# One converter run writes all three files (grouped target, GNU make 4.3+).
$(ROM_DATA) &: $(PICTURE) $(PCEBG)
	$(PCEBG) -o $(ROM_DIR) $(PICTURE)

$(ROM_FILE): $(ROM_DATA) $(VIEWER_SOURCES)
	$(CA65) --cpu huc6280 -I $(VIEWER_DIR) --bin-include-dir $(ROM_DIR) \
	    -o $(ROM_OBJECT) $(VIEWER_DIR)/viewer.s
	$(LD65) -C $(VIEWER_DIR)/viewer.cfg -o $@ $(ROM_OBJECT)
	rm -f $(ROM_OBJECT)

rom-asm:
	$(CA65) --cpu huc6280 -I $(VIEWER_DIR) --bin-include-dir $(ROM_DIR) \
	    -o $(ROM_OBJECT) $(VIEWER_DIR)/viewer.s
	$(LD65) -C $(VIEWER_DIR)/viewer.cfg -o $(ROM_FILE) $(ROM_OBJECT)
	rm -f $(ROM_OBJECT)
else
.PHONY: rom rom-asm
rom rom-asm:
	@echo "usage: make $@ PICTURE=path/to/title.bmp  (writes path/to/title.pce)" >&2
	@false
endif

.DEFAULT_GOAL := $(VIEWER_SAVED_DEFAULT_GOAL)
