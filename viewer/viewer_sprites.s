; The frames of a sprite sheet as hardware sprites (pcebg --sprites WxH), for
; viewer.s, which includes this in place of the background's layout when
; SPRITES is defined: the sheet's layout, its three files and load_picture,
; which loads spr.pat at VRAM word SPRITE_BASE and spr.pal at VCE colour
; 256 + 16 SPRITE_PALETTE_FIRST and puts the frames' sprites in the SATB.
;
; The frames stand on the grid of the sheet, from the screen's top left: frame
; f in column f mod SHEET_COLUMNS and row f / SHEET_COLUMNS, FRAME_WIDTH x
; FRAME_HEIGHT dots each, as pcebg --render draws them; what no sprite covers
; shows the backdrop, VCE colour 0 (and colour 256 around the display). Each
; spr.tab entry of frame f becomes one SATB entry: its Y and X offsets from the
; frame's cell (+ 64 and + 32, the SATB's origin), its pattern and attribute
; words as they are, the frame's entries in their order (the SATB's first
; entry is in front), the frames in sheet order.
;
; The hardware shows 64 sprites, and 16 on one scan line (a 32-wide sprite
; takes two of them). The ROM shows the first frames of the sheet as far as
; they fit: it stops at the first frame whose cell passes the screen's right
; or bottom edge, whose sprites would make more than 64, or with which a
; displayed line would hold more than 16 halves; that frame and every later
; one are not shown, their cells left to the backdrop.
;
; The layout is that of picture.inc, the header of the same run (pcebg
; --sprites WxH --header picture.inc): the frame size, the VRAM word of
; spr.pat, the sprite palette of spr.pal's first, the files' sizes, which the
; assembler checks. What the assembler is told (-D):
;   GRID_WIDTH     the width of the grid of frames in dots (that of pcebg
;                  --render's PNG): the sheet's columns of frames
;   SCREEN_WIDTH   the screen mode; by default the narrowest that holds the
;                  grid's width, else 512
;   BACKDROP       the VCE word of the backdrop colour, 0 (black) by default,
;                  as pcebg --render draws it

        .include "picture.inc"
FRAME_WIDTH     = PICTURE_FRAME_WIDTH
FRAME_HEIGHT    = PICTURE_FRAME_HEIGHT
SPRITE_BASE     = PICTURE_PATTERNS_VRAM
SPRITE_PALETTE_FIRST = PICTURE_PALETTE_FIRST
SHEET_COLUMNS   = GRID_WIDTH / FRAME_WIDTH
.ifndef BACKDROP
BACKDROP        = 0
.endif
.ifndef SCREEN_WIDTH
.if GRID_WIDTH <= 256
SCREEN_WIDTH    = 256
.elseif GRID_WIDTH <= 320
SCREEN_WIDTH    = 320
.elseif GRID_WIDTH <= 336
SCREEN_WIDTH    = 336
.elseif GRID_WIDTH <= 352
SCREEN_WIDTH    = 352
.else
SCREEN_WIDTH    = 512
.endif
.endif
MWR_VALUE       = $00           ; the BAT is not shown
CR_SHOW         = $0040         ; sprites on, background off

SAT_SPRITES     = 64
LINE_HALVES     = 16            ; 16-dot sprite columns on one scan line
SATB_BYTES      = 8 * SAT_SPRITES
PATTERN_BYTES   = 128
; The frames whose cells lie on the screen before the first that does not.
VISIBLE_COLUMNS = SCREEN_WIDTH / FRAME_WIDTH
VISIBLE_ROWS    = SCREEN_LINES / FRAME_HEIGHT
.if VISIBLE_ROWS = 0
CELL_FRAMES     = 0
.elseif SHEET_COLUMNS <= VISIBLE_COLUMNS
CELL_FRAMES     = SHEET_COLUMNS * VISIBLE_ROWS
.else
CELL_FRAMES     = VISIBLE_COLUMNS
.endif

; ---- The three files ---------------------------------------------------------
        .segment "RODATA"
sprite_palettes:
        .incbin "spr.pal"
sprite_palettes_end:
backdrop:
        .word   BACKDROP
SPRITE_PALETTE_BYTES = sprite_palettes_end - sprite_palettes

        .segment "DATA"
patterns:
        .incbin "spr.pat"
patterns_end:
table:
        .incbin "spr.tab"
table_end:
PATTERNS_BYTES  = patterns_end - patterns
TABLE_BYTES     = table_end - table

        .assert FRAME_WIDTH >= 16 && FRAME_WIDTH <= 256 && FRAME_WIDTH .mod 16 = 0 && FRAME_HEIGHT >= 16 && FRAME_HEIGHT <= 256 && FRAME_HEIGHT .mod 16 = 0, error, "FRAME_WIDTH and FRAME_HEIGHT are not multiples of 16 from 16 to 256"
        .assert SHEET_COLUMNS >= 1 && GRID_WIDTH .mod FRAME_WIDTH = 0, error, "GRID_WIDTH is not a whole number of frames"
        .assert SPRITE_PALETTE_BYTES = 32 * PICTURE_PALETTES && SPRITE_PALETTE_FIRST + PICTURE_PALETTES <= 16, error, "spr.pal is not the PALETTES palettes from PALETTE_FIRST to 15 that picture.inc says"
        .assert PATTERNS_BYTES = PICTURE_PATTERNS_BYTES, error, "spr.pat is not as long as picture.inc says"
        .assert SPRITE_BASE .mod 64 = 0 && SPRITE_BASE + PATTERNS_BYTES / 2 <= $8000, error, "spr.pat from PATTERNS_VRAM does not fit in VRAM"
        .assert TABLE_BYTES = PICTURE_TABLE_BYTES && TABLE_BYTES < $8000, error, "spr.tab is not as long as picture.inc says, or longer than 32 KiB"

; The SATB's copy in VRAM: below the patterns, else after them.
.if SPRITE_BASE >= SATB_BYTES / 2
SATB_VRAM       = 0
.else
SATB_VRAM       = SPRITE_BASE + PATTERNS_BYTES / 2
        .assert SATB_VRAM + SATB_BYTES / 2 <= $8000, error, "no room in VRAM for the SATB after spr.pat"
.endif

        .include "viewer_copy.s"

; ---- Work RAM -----------------------------------------------------------------
tab_ptr         = $E0           ; zero page word: the next frame's word N in spr.tab
entry_ptr       = $E2           ; zero page word: an entry of that frame
satb_ptr        = $E4           ; zero page word: the next SATB entry in RAM

        .segment "BSS"
satb:           .res SATB_BYTES ; the SATB as it is put together
line_halves:    .res SCREEN_LINES ; the 16-dot sprite columns of each line
shown:          .res 1          ; the SATB entries filled
entries:        .res 1          ; the entries of this frame
frames_left:    .res 2          ; the cells on the screen from this frame's on
column:         .res 2          ; this frame's column in the grid
cell_x:         .res 2          ; its cell's top-left dot
cell_y:         .res 2
top:            .res 2          ; an entry's first line on the screen
bottom:         .res 2          ; and the line after its last
weight:         .res 1          ; its 16-dot columns, 1 or 2
first_line:     .res 1
end_line:       .res 1

        .segment "CODE"

; Adds 8 to the zero page word `pointer`.
.macro  next_entry pointer
        lda     pointer
        clc
        adc     #8
        sta     pointer
        bcc     :+
        inc     pointer + 1
:
.endmacro

load_picture:
        jsr     init_transfer
        ; ---- spr.pat -> VRAM from SPRITE_BASE -------------------------------
.if PATTERNS_BYTES > 0
        copy_from_data patterns
        vdc_set VDC_MAWR, SPRITE_BASE
        st0     #VDC_VWR
        lda     #<PATTERNS_BYTES
        sta     copy_count
        lda     #>PATTERNS_BYTES
        sta     copy_count + 1
        jsr     copy_to_vdc
.endif
        ; ---- spr.pal -> VCE colours from 256 + 16 SPRITE_PALETTE_FIRST -------
.if SPRITE_PALETTE_BYTES > 0
        lda     #<(256 + 16 * SPRITE_PALETTE_FIRST)
        sta     VCE_CTA_LO
        lda     #>(256 + 16 * SPRITE_PALETTE_FIRST)
        sta     VCE_CTA_HI
        tia     sprite_palettes, VCE_CTW_LO, SPRITE_PALETTE_BYTES
.endif

        ; ---- The SATB: every entry 0 (64 lines above the display) ----------
        stz     satb
        tii     satb, satb + 1, SATB_BYTES - 1
        stz     line_halves
        tii     line_halves, line_halves + 1, SCREEN_LINES - 1
        stz     shown
        lda     #<satb
        sta     satb_ptr
        lda     #>satb
        sta     satb_ptr + 1
        lda     #<CELL_FRAMES
        sta     frames_left
        lda     #>CELL_FRAMES
        sta     frames_left + 1
        stz     column
        stz     column + 1
        stz     cell_x
        stz     cell_x + 1
        stz     cell_y
        stz     cell_y + 1
        ; spr.tab through MPR2 and MPR3: the frames that can be shown are at
        ; most 448 (32 x 14 cells of 16 x 16) of 64 entries in all, well within
        ; the two banks from its first byte on.
        lda     #<(DATA_BANK_FIRST + (table >> 13))
        tam     #$04
        inc     a
        tam     #$08
        lda     #<table
        sta     tab_ptr
        lda     #<(((table >> 8) & $1F) + >DATA_WINDOW)
        sta     tab_ptr + 1

@frame: ; The end of spr.tab, or of the cells on the screen?
        lda     tab_ptr
        cmp     #<(table_end - table + DATA_WINDOW + (table & $1FFF))
        lda     tab_ptr + 1
        sbc     #>(table_end - table + DATA_WINDOW + (table & $1FFF))
        bcc     :+
        jmp     @done
:       lda     frames_left
        ora     frames_left + 1
        bne     :+
        jmp     @done
        ; N, and the SAT's room for N more.
:       ldy     #1
        lda     (tab_ptr), y
        beq     :+
        jmp     @done
:       lda     (tab_ptr)
        sta     entries
        clc
        adc     shown
        bcs     @full
        cmp     #SAT_SPRITES + 1
        bcc     @room
@full:  jmp     @done
@room:  lda     entries
        bne     :+
        jmp     @next_frame

        ; ---- Pass 1: the lines that the frame's sprites take ----------------
:       jsr     first_entry
        ldx     entries
@lines: jsr     entry_top       ; top = the cell's top + the entry's Y offset
        ldy     #7              ; SATB word 3, high byte: CGY in bits 4-5, CGX in bit 0
        lda     (entry_ptr), y
        and     #$01
        inc     a
        sta     weight
        lda     (entry_ptr), y
        and     #$30
        beq     @h16
        cmp     #$10
        beq     @h32
        lda     #64
        bra     @height
@h32:   lda     #32
        bra     @height
@h16:   lda     #16
@height:
        clc                     ; bottom = top + height
        adc     top
        sta     bottom
        lda     top + 1
        adc     #0
        sta     bottom + 1
        ; first_line = max(top, 0), end_line = min(bottom, SCREEN_LINES); none
        ; when the sprite lies wholly above or below the display.
        bmi     @skip           ; bottom < 0
        bne     @low_end        ; bottom >= 256
        lda     bottom
        beq     @skip
        cmp     #SCREEN_LINES
        bcc     @end_set
@low_end:
        lda     #SCREEN_LINES
@end_set:
        sta     end_line
        lda     top + 1
        bmi     @from_zero      ; top < 0
        bne     @skip           ; top >= 256
        lda     top
        cmp     #SCREEN_LINES
        bcs     @skip
        bra     @first_set
@from_zero:
        lda     #0
@first_set:
        sta     first_line
        tay
@line:  lda     line_halves, y
        clc
        adc     weight
        cmp     #LINE_HALVES + 1
        bcc     :+
        jmp     @done           ; a line too many: this frame is not shown
:       sta     line_halves, y
        iny
        cpy     end_line
        bcc     @line
@skip:  next_entry entry_ptr
        dex
        bne     @lines

        ; ---- Pass 2: the frame's entries into the SATB -----------------------
        jsr     first_entry
        ldx     entries
@write: jsr     entry_top       ; word 0: Y + 64
        lda     top
        clc
        adc     #64
        sta     (satb_ptr)
        lda     top + 1
        adc     #0
        and     #$03
        ldy     #1
        sta     (satb_ptr), y
        iny                     ; word 1: the cell's left + the X offset + 32
        lda     (entry_ptr), y
        clc
        adc     cell_x
        sta     top
        iny
        lda     (entry_ptr), y
        adc     cell_x + 1
        sta     top + 1
        lda     top
        clc
        adc     #32
        ldy     #2
        sta     (satb_ptr), y
        lda     top + 1
        adc     #0
        and     #$03
        iny
        sta     (satb_ptr), y
@words: iny                     ; words 2 and 3 as they are
        lda     (entry_ptr), y
        sta     (satb_ptr), y
        cpy     #7
        bcc     @words
        next_entry entry_ptr
        next_entry satb_ptr
        dex
        bne     @write
        lda     shown
        clc
        adc     entries
        sta     shown
        lda     entry_ptr       ; the next frame's N follows the last entry
        sta     tab_ptr
        lda     entry_ptr + 1
        sta     tab_ptr + 1
        bra     @cell

@next_frame:                    ; a frame of no entries: N alone
        lda     tab_ptr
        clc
        adc     #2
        sta     tab_ptr
        bcc     @cell
        inc     tab_ptr + 1
@cell:  ; The next cell: one to the right, or the next row's first.
        lda     frames_left
        bne     :+
        dec     frames_left + 1
:       dec     frames_left
        inc     column
        bne     :+
        inc     column + 1
:       lda     cell_x
        clc
        adc     #<FRAME_WIDTH
        sta     cell_x
        lda     cell_x + 1
        adc     #>FRAME_WIDTH
        sta     cell_x + 1
        lda     column
        cmp     #<SHEET_COLUMNS
        bne     @again
        lda     column + 1
        cmp     #>SHEET_COLUMNS
        bne     @again
        stz     column
        stz     column + 1
        stz     cell_x
        stz     cell_x + 1
        lda     cell_y
        clc
        adc     #<FRAME_HEIGHT
        sta     cell_y
        lda     cell_y + 1
        adc     #>FRAME_HEIGHT
        sta     cell_y + 1
@again: jmp     @frame

@done:  ; ---- The SATB to VRAM, and from there to the VDC's SAT ---------------
        vdc_set VDC_MAWR, SATB_VRAM
        st0     #VDC_VWR
        tia     satb, VDC_DATA_LO, SATB_BYTES
        vdc_set VDC_SATB, SATB_VRAM ; copied at the next vertical blank
        rts

; entry_ptr = the frame's first entry, after its word N.
first_entry:
        lda     tab_ptr
        clc
        adc     #2
        sta     entry_ptr
        lda     tab_ptr + 1
        adc     #0
        sta     entry_ptr + 1
        rts

; top = cell_y + the entry's Y offset (signed), 16 bits.
entry_top:
        lda     (entry_ptr)
        clc
        adc     cell_y
        sta     top
        ldy     #1
        lda     (entry_ptr), y
        adc     cell_y + 1
        sta     top + 1
        rts
