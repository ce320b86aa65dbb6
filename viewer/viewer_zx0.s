; The map and the tiles from their ZX0 streams (pcebg --compress zx0-vram, or
; zx0), for viewer.s, which includes this in place of viewer_plain.s when
; ZX0_FILES is defined: load_picture decompresses them. Both streams lie in the ROM from bank 1 on, the tiles'
; right after the map's, and are decompressed with zx0_to_vram
; (zx0_vram.s): it writes VRAM through the VDC's data port and keeps the last
; 2 KiB it wrote in a RAM ring buffer, from which the stream's copies read:
; all of them with zx0-vram; zx0's copies from farther back read VRAM, a byte
; at a time, somewhat slower (by the instructions' cycles, about 140 a byte
; against about 105; a literal byte takes about 125, so that a 57 KiB tile
; set of literals takes about a second at 7.16 MHz).
;
; The tiles go straight to VRAM word 16 TILE_BASE, as bmp.set would. The map
; is decompressed to VRAM too, as one block right after the BAT (MAP_SCRATCH),
; and then copied to the BAT a row at a time through RAM, as the plain rows
; go: row r to word BAT_WIDTH x r. The tiles overwrite what the block leaves
; in their place; the rest of it is never shown.
;
; The lengths the streams decompress to (MAP_BYTES, TILESET_BYTES) are the
; plain files', from picture.inc's counts; viewer.s checks the streams'
; lengths against the header's.

        .include "zx0_vram.s"   ; zx0_to_vram

        .segment "BSS"
scratch_address: .res 2         ; the VRAM word of the next decompressed map row
row_buffer:     .res MAP_ROW_BYTES

        .segment "CODE"

MAP_SCRATCH     = BAT_WORDS     ; VRAM word of the decompressed map
        .assert MAP_SCRATCH + MAP_BYTES / 2 <= 32768, error, "the decompressed map does not fit in VRAM after the BAT"

; Points zx0_bank:zx0_source at the data label `at` (an offset from bank 1)
; and zx0_target at the VRAM word `word`.
.macro  zx0_from_data at, word
        lda     #<(DATA_BANK_FIRST + (at >> 13))
        sta     zx0_bank
        lda     #<at
        sta     zx0_source
        lda     #<(((at >> 8) & $1F) + >DATA_WINDOW)
        sta     zx0_source + 1
        lda     #<(word)
        sta     zx0_target
        lda     #>(word)
        sta     zx0_target + 1
.endmacro

load_picture:
        ; ---- Map: bmp.map.zx0 -> VRAM from MAP_SCRATCH -> the BAT's rows ----
        zx0_from_data map, MAP_SCRATCH
        jsr     zx0_to_vram
        stz     bat_address
        stz     bat_address + 1
        lda     #<MAP_SCRATCH
        sta     scratch_address
        lda     #>MAP_SCRATCH
        sta     scratch_address + 1
        lda     #MAP_ROWS
        sta     rows_left
@zx0_row:
        st0     #VDC_MARR       ; read the row from the block
        lda     scratch_address
        sta     a:VDC_DATA_LO
        lda     scratch_address + 1
        sta     a:VDC_DATA_HI
        st0     #VDC_VWR        ; VRR: reading the high byte moves on a word
        tai     VDC_DATA_LO, row_buffer, MAP_ROW_BYTES
        st0     #VDC_MAWR       ; and write it to its BAT row
        lda     bat_address
        sta     a:VDC_DATA_LO
        lda     bat_address + 1
        sta     a:VDC_DATA_HI
        st0     #VDC_VWR
        tia     row_buffer, VDC_DATA_LO, MAP_ROW_BYTES
        clc
        lda     scratch_address
        adc     #<MAP_COLUMNS
        sta     scratch_address
        lda     scratch_address + 1
        adc     #>MAP_COLUMNS
        sta     scratch_address + 1
        next_bat_row
        dec     rows_left
        bne     @zx0_row
        clear_blank             ; the block may have covered it

        ; ---- Tiles: bmp.set.zx0 -> VRAM from 16 TILE_BASE -------------------
        zx0_from_data tiles, TILE_BASE * CHARACTER_WORDS
        jmp     zx0_to_vram
