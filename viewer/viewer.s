; pcebg viewer ROM: shows the picture that pcebg wrote as bmp.pal / bmp.set /
; bmp.map on a PC Engine, as the background layer, in one of the common screen
; modes (256, 320, 336, 352 or 512 dots wide, 224 lines). A picture larger
; than the screen shows its top-left screen. With SPRITES defined it shows the
; frames of a sprite sheet instead, as hardware sprites (viewer_sprites.s).
;
; Assemble in the folder that holds the three files and the header that the
; same run wrote, picture.inc (pcebg --header picture.inc); ca65 reads an
; .incbin file from the current directory first, and an .include file from
; the -I folders in their order:
;   ca65 --cpu huc6280 -I . -I VIEWER_DIR [-D NAME=VALUE]... -o title.o VIEWER_DIR/viewer.s
;   ld65 -C VIEWER_DIR/viewer.cfg [-D __DATA_BANKS__=N] -o title.pce title.o
; viewer/rom.mk does both.
;
; The layout is the header's: the screen mode (PICTURE_SCREEN_DOTS), the words
; of a map row and its rows, the character of tile 0 and the tile count, the
; palettes' first and count; the assembler checks the files' sizes against it.
; What the assembler may be told (-D):
;   SCREEN_WIDTH   256, 320, 336, 352 or 512: another screen mode than the
;                  header's
;   ZX0_FILES      defined: the map and the tiles are bmp.map.zx0 and
;                  bmp.set.zx0 (pcebg --compress zx0-vram or zx0), which
;                  decompress to the plain files' sizes; see viewer_zx0.s
;   SPRITES        defined: spr.pat, spr.pal and spr.tab (pcebg --sprites),
;                  with the values that viewer_sprites.s lists, and no
;                  picture.inc
;
; The result is a raw HuCard image (no header) of 8 KiB banks:
;   bank 0        program, bmp.pal, vectors; logical $E000-$FFFF
;   banks 1-...   bmp.map, then bmp.set right after it (or spr.pat, then
;                 spr.tab), mapped two banks at a time at $4000-$7FFF (MPR2,
;                 MPR3) while they are read
; 64 KiB while the map and the tiles fit in banks 1-7, else 128 KiB
; (viewer.cfg, __DATA_BANKS__ from rom.mk).
;
; VRAM layout (word addresses):
;   $0000-...     the BAT, BAT_WIDTH x BAT_HEIGHT entries: the map's rows at
;                 the top left, every other entry the blank character
;   16 TILE_BASE  the picture's tiles: tile t = character TILE_BASE + t
;   BLANK_CHAR    a character of 16 zero words, outside the BAT and the tiles
;
; VCE colours 16 PALETTE_FIRST on = bmp.pal; colour 0 (the colour every
; background pixel of index 0 shows) and colour 256 (the border around the
; display) = bmp.pal's first colour, the picture's background colour.

        .setcpu "HuC6280"
        .include "pce_hw.inc"

TILE_BYTES      = 32            ; one 8 x 8 4-plane character
CHARACTER_WORDS = 16
VRAM_CHARACTERS = 2048          ; 64 KiB of VRAM, 32768 words
PALETTE_BYTES   = 32            ; 16 colours of one word
SCREEN_LINES    = 224
; The data (bmp.map and bmp.set, or spr.pat and spr.tab) lie in the ROM from
; bank 1 on.
DATA_BANK_FIRST = 1
DATA_WINDOW     = $4000         ; MPR2 and MPR3: two banks of the data

; Write a 16-bit constant to a VDC register (st0/st1/st2 always address
; the VDC at $0000/$0002/$0003 of the hardware page).
.macro  vdc_set reg, value
        st0     #reg
        st1     #<(value)
        st2     #>(value)
.endmacro

.ifdef SPRITES
        .include "viewer_sprites.s"
.else
; ---- The layout: the header's, the screen mode unless rom.mk says another ---
        .include "picture.inc"
.ifndef SCREEN_WIDTH
SCREEN_WIDTH    = PICTURE_SCREEN_DOTS
.endif
MAP_COLUMNS     = PICTURE_MAP_COLUMNS
MAP_ROWS        = PICTURE_MAP_ROWS
TILE_BASE       = PICTURE_FIRST_CHARACTER
TILE_COUNT      = PICTURE_TILES
PALETTE_FIRST   = PICTURE_PALETTE_FIRST
PALETTE_COUNT   = PICTURE_PALETTES

; ---- The three files ---------------------------------------------------------
; Included before the code so that their sizes are known where it needs them.
        .segment "RODATA"
palette:
        .incbin "bmp.pal"
palette_end:
PALETTE_FILE_BYTES = palette_end - palette
backdrop        = palette       ; the picture's background colour
MAP_ROW_BYTES   = 2 * MAP_COLUMNS
MAP_BYTES       = MAP_ROW_BYTES * MAP_ROWS
TILESET_BYTES   = TILE_BYTES * TILE_COUNT

        .segment "DATA"
map:
.ifdef ZX0_FILES
        .incbin "bmp.map.zx0"
tiles:
        .incbin "bmp.set.zx0"
tiles_end:
        .assert tiles - map = PICTURE_MAP_ZX0_BYTES, error, "bmp.map.zx0 is not as long as picture.inc says"
        .assert tiles_end - tiles = PICTURE_SET_ZX0_BYTES, error, "bmp.set.zx0 is not as long as picture.inc says"
.else
        .incbin "bmp.map"
tiles:
        .incbin "bmp.set"
tiles_end:
        .assert tiles - map = MAP_BYTES, error, "bmp.map is not the MAP_ROWS rows of MAP_COLUMNS words that picture.inc says"
        .assert tiles_end - tiles = TILESET_BYTES, error, "bmp.set is not the TILES tiles of 32 bytes that picture.inc says"
.endif

        .assert PALETTE_COUNT >= 1 && PALETTE_FILE_BYTES = PALETTE_BYTES * PALETTE_COUNT, error, "bmp.pal is not the PALETTES palettes of 32 bytes that picture.inc says"
        .assert PALETTE_FIRST + PALETTE_COUNT <= 16, error, "bmp.pal holds more palettes than there are from PALETTE_FIRST to 15"
        .assert MAP_COLUMNS >= 1 && MAP_COLUMNS <= 128, error, "MAP_COLUMNS is not 1 to 128"
        .assert MAP_ROWS >= 1 && MAP_ROWS <= 64, error, "the map holds no row or more than 64"
        .assert TILE_COUNT >= 1, error, "the set holds no tile"
        .assert TILE_BASE + TILE_COUNT <= VRAM_CHARACTERS, error, "the tiles from TILE_BASE on do not fit in the 2048 characters of VRAM"

; ---- The BAT ----------------------------------------------------------------
; At least as wide as the map's rows and the screen (32, 64 or 128 cells),
; 32 rows tall, or 64 for a map of more rows. MWR bits 4-6 (HuDK's vdc.inc,
; "Background Map Virtual Size"): 000 32 x 32, 001 64 x 32, 010 128 x 32,
; 100 32 x 64, 101 64 x 64, 110 128 x 64.
SCREEN_COLUMNS  = SCREEN_WIDTH / 8
.if MAP_COLUMNS <= 32 && SCREEN_COLUMNS <= 32
BAT_WIDTH       = 32
MWR_WIDTH       = $00
.elseif MAP_COLUMNS <= 64 && SCREEN_COLUMNS <= 64
BAT_WIDTH       = 64
MWR_WIDTH       = $10
.else
BAT_WIDTH       = 128
MWR_WIDTH       = $20
.endif
.if MAP_ROWS <= 32
BAT_HEIGHT      = 32
MWR_HEIGHT      = $00
.else
BAT_HEIGHT      = 64
MWR_HEIGHT      = $40
.endif
BAT_WORDS       = BAT_WIDTH * BAT_HEIGHT
BAT_CHARACTERS  = BAT_WORDS / CHARACTER_WORDS
        .assert TILE_BASE >= BAT_CHARACTERS, error, .sprintf("the tiles overlap the BAT (%d x %d cells, characters 0-%d): convert with a tile base of at least %d", BAT_WIDTH, BAT_HEIGHT, BAT_CHARACTERS - 1, BAT_CHARACTERS)

; MWR: bits 0-1 VRAM access width and bits 2-3 sprite access width 0 (one
; cycle), bit 7 CG mode 0.
MWR_VALUE       = MWR_HEIGHT | MWR_WIDTH

; The blank character: the one below the tiles when the BAT leaves it free,
; else the one after them. With neither free the entries outside the map show
; tile 0 (the picture then fills the VRAM from the BAT on).
.if TILE_BASE > BAT_CHARACTERS
BLANK_CHAR      = TILE_BASE - 1
.elseif TILE_BASE + TILE_COUNT < VRAM_CHARACTERS
BLANK_CHAR      = TILE_BASE + TILE_COUNT
.else
BLANK_CHAR      = -1
.endif
.if BLANK_CHAR >= 0
BLANK_ENTRY     = BLANK_CHAR
.else
BLANK_ENTRY     = (PALETTE_FIRST << 12) | TILE_BASE
.endif
CR_SHOW         = $0080         ; background on, sprites off

; bat_address on by one row of the BAT, BAT_WIDTH words.
.macro  next_bat_row
        clc
        lda     bat_address
        adc     #<BAT_WIDTH
        sta     bat_address
        lda     bat_address + 1
        adc     #>BAT_WIDTH
        sta     bat_address + 1
.endmacro

; Clear the blank character, where there is one: 16 zero words.
.macro  clear_blank
.if BLANK_CHAR >= 0
        vdc_set VDC_MAWR, BLANK_CHAR * CHARACTER_WORDS
        st0     #VDC_VWR
        ldx     #CHARACTER_WORDS
:       st1     #$00
        st2     #$00
        dex
        bne     :-
.endif
.endmacro
.endif

; ---- Display timing -----------------------------------------------------------
; VCE control ($0400), bits 0-1 = dot clock (ArchaicPixels, "HuC6260":
; 0 = 5.37 MHz, 1 = 7.16 MHz, 2 = 10.7 MHz); bit 2 = 0: 262 lines a frame;
; bit 7 = 0: colour burst on.
;
; HSR: HSW (bits 0-4) = horizontal sync width in 8-dot units - 1,
;      HDS (bits 8-14) = display start after the sync, in 8-dot units - 1.
; HDR: HDW (bits 0-6) = displayed 8-dot cells - 1,
;      HDE (bits 8-14) = display end to the next sync, in 8-dot units - 1.
; The values per dot clock are those of the open HuDK library
; (include/ca65/vdc.inc, macros VDC_HSR_db / VDC_HDR_db), for a width W:
;   W < 268, 5.37 MHz:   HSW = 2, HDS = 18 - W/16, HDE = 38 - (HDS + W/8)
;   W < 356, 7.16 MHz:   HSW = 3, HDS = 25 - W/16, HDE = 51 - (HDS + W/8)
;   else, 10.74 MHz:     HSW = 5, HDS = 42 - W/16, HDE = 82 - (HDS + W/8)
;   HDW = W/8 - 1
; which gives
;   W    VCE   HSR    HDR    units (HSW+1 + HDS+1 + HDW+1 + HDE+1) x 8 dots
;   256  $00   $0202  $041F  3 + 3 + 32 + 5 = 43: 344 dots (a line is 341)
;   320  $01   $0503  $0627  4 + 6 + 40 + 7 = 57: 456 dots (a line is 455)
;   336  $01   $0403  $0529  4 + 5 + 42 + 6 = 57
;   352  $01   $0303  $042B  4 + 4 + 44 + 5 = 57
;   512  $02   $0A05  $083F  6 + 11 + 64 + 9 = 90: 720 dots (a line is 682)
; Each of the five is checked in mednafen by tests/viewer_modes_test.py.
        .assert SCREEN_WIDTH = 256 || SCREEN_WIDTH = 320 || SCREEN_WIDTH = 336 || SCREEN_WIDTH = 352 || SCREEN_WIDTH = 512, error, "SCREEN_WIDTH is not 256, 320, 336, 352 or 512"
.if SCREEN_WIDTH < 268
VCE_CR_VALUE    = $00           ; 5.37 MHz dot clock, 262 lines, colour
HSW             = 2
HDS             = 18 - SCREEN_WIDTH / 16
HDE             = 38 - (HDS + SCREEN_WIDTH / 8)
.elseif SCREEN_WIDTH < 356
VCE_CR_VALUE    = $01           ; 7.16 MHz
HSW             = 3
HDS             = 25 - SCREEN_WIDTH / 16
HDE             = 51 - (HDS + SCREEN_WIDTH / 8)
.else
VCE_CR_VALUE    = $02           ; 10.74 MHz
HSW             = 5
HDS             = 42 - SCREEN_WIDTH / 16
HDE             = 82 - (HDS + SCREEN_WIDTH / 8)
.endif
HDW             = SCREEN_WIDTH / 8 - 1
HSR_VALUE       = (HDS << 8) | HSW
HDR_VALUE       = (HDE << 8) | HDW

; VPR: VSW (bits 0-4) = vertical sync width in lines - 1,
;      VDS (bits 8-15) = lines from the end of the sync to the display - 2.
; VDW: displayed lines - 1 = 224 - 1 = 223 ($DF).
; VCR: lines after the display before the next sync.
; HuDK's VDC set-up for 224 lines (include/vdc.s, vdc_init_table): VPR $1702,
; VDW $00DF, VCR $000C; 3 + 25 + 224 + 12 = 264 lines, the VCE's frame being
; 262, so the 224 lines sit in its middle. The same in every mode.
VPR_VALUE       = $1702         ; VSW = 2 (3 lines), VDS = $17 (25 lines)
VDW_VALUE       = $00DF         ; 224 displayed lines
VCR_VALUE       = $000C         ; 12 lines after the display

; CR: bits 0-3 IRQ enables (collision, overflow, scanline, vblank), bit 6
; sprites on, bit 7 background on, bits 11-12 MAWR increment (0 = +1 word).
CR_OFF          = $0000         ; display off, no VDC interrupts, +1 increment
; CR_SHOW, the layers shown (no VDC interrupts), is the background's or the
; sprites' (viewer_sprites.s).

; ---- Work RAM (bank $F8 at $2000; the stack is $2100-$21FF) -------------------
; viewer_plain.s, viewer_zx0.s and viewer_sprites.s have variables of their
; own there too; with ZX0_FILES the decompressor also uses zero page $EC-$FD
; and its ring buffer at $3800-$3FFF, above the RAM that viewer.cfg gives the
; BSS; viewer_sprites.s uses zero page $E0-$E5.
        .segment "BSS"
bat_address:    .res 2          ; the VRAM word of the next map row
rows_left:      .res 1

; =============================================================================
        .segment "CODE"

reset:
        sei                     ; no interrupts while we set up
        csh                     ; CPU at 7.16 MHz
        cld
        ldx     #$FF
        txs                     ; stack at $21FF down (RAM page 1, with MPR1 = $F8)

        ; MPR setup. On reset only MPR7 is known (= 0, this bank at $E000).
        lda     #BANK_IO
        tam     #$01            ; MPR0: hardware page at $0000-$1FFF
        lda     #BANK_RAM
        tam     #$02            ; MPR1: work RAM at $2000-$3FFF (zero page, stack)
                                ; MPR2-3 map the data as it is copied;
                                ; MPR7 stays 0: bank 0 at $E000

        ; Interrupts: mask IRQ2, IRQ1 (VDC) and the timer, stop the timer,
        ; acknowledge anything pending.
        lda     #$07
        sta     IRQ_DISABLE
        stz     TIMER_CONTROL
        sta     IRQ_STATUS      ; any write acknowledges the timer IRQ
        lda     a:VDC_SR        ; reading the status acknowledges VDC IRQs

        ; ---- VCE: dot clock --------------------------------------------------
        lda     #VCE_CR_VALUE
        sta     VCE_CR

        ; ---- VDC: display off, timing, BAT size, scroll ----------------------
        vdc_set VDC_CR,  CR_OFF
        vdc_set VDC_RCR, $0000
        vdc_set VDC_BXR, $0000
        vdc_set VDC_BYR, $0000
        vdc_set VDC_MWR, MWR_VALUE
        vdc_set VDC_HSR, HSR_VALUE
        vdc_set VDC_HDR, HDR_VALUE
        vdc_set VDC_VPR, VPR_VALUE
        vdc_set VDC_VDW, VDW_VALUE
        vdc_set VDC_VCR, VCR_VALUE
        vdc_set VDC_DCR, $0000  ; no DMA interrupts, no SATB auto-transfer

.ifndef SPRITES
        ; ---- Clear the BAT and the blank character ---------------------------
        ; The BAT (from $0000): every entry = palette 0, the blank character.
        vdc_set VDC_MAWR, $0000
        st0     #VDC_VWR
        ldy     #>BAT_WORDS     ; BAT_WORDS / 256 rounds of 256 words
        clx
@bat:   st1     #<BLANK_ENTRY
        st2     #>BLANK_ENTRY
        inx
        bne     @bat
        dey
        bne     @bat
        clear_blank

        ; ---- Palettes: bmp.pal -> VCE colours from 16 PALETTE_FIRST ----------
        lda     #<(PALETTE_FIRST * 16)
        sta     VCE_CTA_LO
        stz     VCE_CTA_HI
        tia     palette, VCE_CTW_LO, PALETTE_FILE_BYTES   ; alternates $0404/$0405
.endif

        ; The map and the tiles (viewer_plain.s, viewer_zx0.s), or the sprites
        ; (viewer_sprites.s).
        jsr     load_picture

        ; Colour 0, which every background pixel of index 0 shows (and the
        ; display where neither layer shows a pixel), and colour 256 (sprite
        ; palette 0 colour 0, never shown by a sprite), which the VCE shows
        ; around the display: the backdrop, the picture's background colour
        ; (bmp.pal's first colour).
        stz     VCE_CTA_LO
        stz     VCE_CTA_HI
        lda     backdrop
        sta     VCE_CTW_LO
        lda     backdrop + 1
        sta     VCE_CTW_HI
        stz     VCE_CTA_LO
        lda     #1
        sta     VCE_CTA_HI
        lda     backdrop
        sta     VCE_CTW_LO
        lda     backdrop + 1
        sta     VCE_CTW_HI

        ; ---- Show it -----------------------------------------------------------
        vdc_set VDC_CR, CR_SHOW
forever:
        bra     forever

.ifdef SPRITES
.elseif .defined(ZX0_FILES)
        .include "viewer_zx0.s"
.else
        .include "viewer_plain.s"
.endif

; Interrupt entry: nothing is enabled, but acknowledge whatever arrives.
irq:    pha
        lda     a:VDC_SR        ; acknowledge VDC (vblank/scanline) IRQ
        sta     IRQ_STATUS      ; acknowledge timer IRQ
        pla
nmi:    rti

; =============================================================================
        .segment "VECTORS"

        .word   irq             ; $FFF6 IRQ2 / BRK
        .word   irq             ; $FFF8 IRQ1 (VDC)
        .word   irq             ; $FFFA timer
        .word   nmi             ; $FFFC NMI
        .word   reset           ; $FFFE reset
