; pcebg viewer ROM: shows the 352 x 224 picture that pcebg wrote as
; bmp.pal / bmp.set / bmp.map on a PC Engine, as the background layer.
;
; Assemble with   ca65 --cpu huc6280 --bin-include-dir DIR viewer.s
; (DIR = the folder that holds the three files), link with
;                 ld65 -C viewer.cfg -o title.pce viewer.o
;
; The result is a raw 64 KiB HuCard image (no header), eight 8 KiB banks:
;   bank 0        program, bmp.pal, bmp.map, vectors; logical $E000-$FFFF
;   banks 1-5     bmp.set (up to 1232 x 32 = 39424 bytes); logical $4000-$DFFF
;   banks 6-7     unused, filled with $FF
;
; VRAM layout (word addresses):
;   $0000-$07FF   BAT, 64 x 32 entries (MWR = 64 x 32); rows 0-27, columns
;                 0-43 hold the picture's map, the rest points at character 128
;   $0800-$0FFF   characters 128-255, cleared to 0 (character 128 is blank)
;   $1000-...     the picture's tiles: tile t = character 256 + t, at $1000 + 16t
;
; VCE colours 0-255 = bmp.pal (BG palettes 0-15); colour 256 (the border
; colour) = bmp.pal's colour 0, the background colour.

        .setcpu "HuC6280"
        .include "pce_hw.inc"

; ---- Picture geometry -------------------------------------------------------
MAP_COLUMNS     = 44            ; 352 / 8 cells shown per line
MAP_ROWS        = 28            ; 224 / 8 cells shown per screen
MAP_ROW_BYTES   = MAP_COLUMNS * 2
BAT_WIDTH       = 64            ; BAT row stride in words (MWR screen width 64)
BAT_WORDS       = 64 * 32       ; whole BAT (64 x 32)
BLANK_CHAR      = $80           ; character 128, at VRAM $0800, cleared below
TILE_VRAM       = $1000         ; character 256 = VRAM word $1000
TILE_BYTES      = 32            ; one 8 x 8 4-plane character
MAX_TILES       = 1232

; Physical ROM banks that hold bmp.set; mapped at $4000 (MPR2) .. $C000 (MPR6).
TILE_BANK_FIRST = 1

; ---- Display timing (352 x 224, 44 x 28 cells) ------------------------------
; VCE control: bits 0-1 = dot clock. 0 = 5.37 MHz (256-wide modes),
; 1 = 7.16 MHz (336/352-wide modes), 2 = 10.74 MHz (512-wide modes).
; Bit 2 = 0: 262 lines per frame; bit 7 = 0: colour burst on (colour picture).
VCE_CR_VALUE    = $01           ; 7.16 MHz dot clock, 262 lines, colour

; HSR: HSW (bits 0-4) = horizontal sync width in 8-dot units - 1,
;      HDS (bits 8-14) = horizontal display start (back porch) in 8-dot units - 1.
; HDR: HDW (bits 0-6) = displayed 8-dot cells - 1 = 44 - 1 = 43 ($2B),
;      HDE (bits 8-14) = horizontal display end (front porch) in 8-dot units - 1.
; At 7.16 MHz a line is 455 dots; (HSW+1)+(HDS+1)+(HDW+1)+(HDE+1) =
; 4 + 4 + 44 + 5 = 57 units = 456 dots, which fills the line and centres the
; 352 dots the way the usual 352-wide setting (HuC/HuDK: HSR $0303,
; HDR $042B) does.
HSR_VALUE       = $0303         ; HSW = 3 (4 units of sync), HDS = 3 (start after 4 units)
HDR_VALUE       = $042B         ; HDW = 43 (44 cells = 352 dots), HDE = 4 (5 units)

; VPR: VSW (bits 0-4) = vertical sync width in lines - 1,
;      VDS (bits 8-15) = lines from end of sync to first displayed line - 2.
; VDW: displayed lines - 1 = 224 - 1 = 223 ($DF).
; VCR: lines after the display before the next sync (front porch).
; 3 + 25 + 224 + 12 = 264 >= 262 lines: the frame is the VCE's 262 lines and
; the 224 displayed lines sit in its middle (the usual 224-line setting:
; VPR $1702, VDW $00DF, VCR $000C).
VPR_VALUE       = $1702         ; VSW = 2 (3 lines), VDS = $17 (25 lines of back porch)
VDW_VALUE       = $00DF         ; 224 displayed lines
VCR_VALUE       = $000C         ; 12 lines of front porch

; MWR: bits 0-1 VRAM access width (0 = 1 cycle, fine at 7.16 MHz), bits 2-3
; sprite access width (0), bits 4-5 BAT width (1 = 64 cells), bit 6 BAT
; height (0 = 32 cells), bit 7 CG mode (0).
MWR_VALUE       = $0010         ; 64 x 32 BAT

; CR: bits 0-3 IRQ enables (collision, overflow, scanline, vblank), bit 6
; sprites on, bit 7 background on, bits 11-12 MAWR increment (0 = +1 word).
CR_OFF          = $0000         ; display off, no VDC interrupts, +1 increment
CR_BG_ON        = $0080         ; background on, sprites off, no VDC interrupts

; Write a 16-bit constant to a VDC register (st0/st1/st2 always address
; the VDC at $0000/$0002/$0003 of the hardware page).
.macro  vdc_set reg, value
        st0     #reg
        st1     #<(value)
        st2     #>(value)
.endmacro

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
        lda     #TILE_BANK_FIRST
        tam     #$04            ; MPR2: bank 1 at $4000
        inc     a
        tam     #$08            ; MPR3: bank 2 at $6000
        inc     a
        tam     #$10            ; MPR4: bank 3 at $8000
        inc     a
        tam     #$20            ; MPR5: bank 4 at $A000
        inc     a
        tam     #$40            ; MPR6: bank 5 at $C000
                                ; MPR7 stays 0: bank 0 at $E000

        ; Interrupts: mask IRQ2, IRQ1 (VDC) and the timer, stop the timer,
        ; acknowledge anything pending.
        lda     #$07
        sta     IRQ_DISABLE
        stz     TIMER_CONTROL
        sta     IRQ_STATUS      ; any write acknowledges the timer IRQ
        lda     VDC_SR          ; reading the status acknowledges VDC IRQs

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

        ; ---- Clear the BAT and characters 128-255 ----------------------------
        ; BAT ($0000-$07FF): every entry = palette 0, character 128.
        vdc_set VDC_MAWR, $0000
        st0     #VDC_VWR
        ldy     #>BAT_WORDS     ; 8 x 256 words
        clx
@bat:   st1     #<BLANK_CHAR
        st2     #>BLANK_CHAR
        inx
        bne     @bat
        dey
        bne     @bat
        ; MAWR is now $0800: zero characters 128-255 ($0800-$0FFF).
        ldy     #>($1000 - $0800)
        clx
@blank: st1     #$00
        st2     #$00
        inx
        bne     @blank
        dey
        bne     @blank

        ; ---- Palettes: bmp.pal -> VCE colours 0-255 --------------------------
        stz     VCE_CTA_LO
        stz     VCE_CTA_HI
        tia     palette, VCE_CTW_LO, PALETTE_BYTES   ; alternates $0404/$0405
        ; The colour table address is now 256: sprite palette 0 colour 0, which
        ; the VCE also shows outside the 352 x 224 display (overscan border).
        ; Give it the picture's background colour so the border matches.
        lda     palette
        sta     VCE_CTW_LO
        lda     palette + 1
        sta     VCE_CTW_HI

        ; ---- Tiles: bmp.set -> VRAM $1000 ------------------------------------
        vdc_set VDC_MAWR, TILE_VRAM
        st0     #VDC_VWR
        tia     tiles, VDC_DATA_LO, TILESET_BYTES   ; alternates $0002/$0003

        ; ---- Map: 28 rows of 44 words -> BAT rows 0-27, stride 64 ------------
        .repeat MAP_ROWS, row
        vdc_set VDC_MAWR, row * BAT_WIDTH
        st0     #VDC_VWR
        tia     map + row * MAP_ROW_BYTES, VDC_DATA_LO, MAP_ROW_BYTES
        .endrepeat

        ; ---- Show it -----------------------------------------------------------
        vdc_set VDC_CR, CR_BG_ON
forever:
        bra     forever

; Interrupt entry: nothing is enabled, but acknowledge whatever arrives.
irq:    pha
        lda     VDC_SR          ; acknowledge VDC (vblank/scanline) IRQ
        sta     IRQ_STATUS      ; acknowledge timer IRQ
        pla
nmi:    rti

; =============================================================================
        .segment "RODATA"

palette:
        .incbin "bmp.pal"
palette_end:
PALETTE_BYTES   = palette_end - palette

map:
        .incbin "bmp.map"
map_end:

        .assert PALETTE_BYTES = 512, error, "bmp.pal must be 512 bytes (16 palettes x 16 words)"
        .assert map_end - map = MAP_ROWS * MAP_ROW_BYTES, error, "bmp.map must be 2464 bytes (44 x 28 words)"

; =============================================================================
        .segment "TILES"

tiles:
        .incbin "bmp.set"
tiles_end:
TILESET_BYTES   = tiles_end - tiles

        .assert TILESET_BYTES >= TILE_BYTES, error, "bmp.set holds no tile"
        .assert TILESET_BYTES <= MAX_TILES * TILE_BYTES, error, "bmp.set holds more than 1232 tiles"
        .assert TILESET_BYTES .mod TILE_BYTES = 0, error, "bmp.set is not a whole number of 32-byte tiles"

; =============================================================================
        .segment "VECTORS"

        .word   irq             ; $FFF6 IRQ2 / BRK
        .word   irq             ; $FFF8 IRQ1 (VDC)
        .word   irq             ; $FFFA timer
        .word   nmi             ; $FFFC NMI
        .word   reset           ; $FFFE reset
