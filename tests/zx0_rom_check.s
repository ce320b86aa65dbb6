; The check ROM of the ZX0 decompressors (viewer/zx0_vram.s), for
; tests/zx0_rom_test.py: it decompresses vram.zx0 to VRAM from word
; VRAM_TARGET on and reads it back against vram.bin, and ram.zx0 to RAM
; against ram.bin, then shows the whole screen in one colour: green when both
; match, red when VRAM does not, blue when RAM does not, magenta when neither.
;
;   ca65 --cpu huc6280 -I viewer -I tests -o check.o tests/zx0_rom_check.s
;   ld65 -C viewer/viewer.cfg -D __DATA_BANKS__=15 -o check.pce check.o
; in the folder of the four files.

        .setcpu "HuC6280"
        .include "pce_hw.inc"

DATA_BANK_FIRST = 1
VRAM_TARGET     = $0800         ; words; below it the BAT and the blank character
BLANK_CHAR      = $40           ; the character at words $0400-$040F
RAM_TARGET      = $2400
GREEN           = $01C0         ; VCE colours: GGGRRRBBB
RED             = $0038
BLUE            = $0007
MAGENTA         = $003F

        .segment "DATA"
vram_plain:
        .incbin "vram.bin"
vram_plain_end:
vram_packed:
        .incbin "vram.zx0"
ram_plain:
        .incbin "ram.bin"
ram_plain_end:
ram_packed:
        .incbin "ram.zx0"

VRAM_BYTES      = vram_plain_end - vram_plain
RAM_BYTES       = ram_plain_end - ram_plain
        .assert VRAM_BYTES .mod 2 = 0 && VRAM_BYTES <= $FFFF, error, "vram.bin is no whole number of words up to 64 KiB"
        .assert RAM_TARGET + RAM_BYTES <= ZX0_RING, error, "ram.bin does not fit below the ring buffer"

        .segment "BSS"
failures:       .res 1          ; bit 0: VRAM, bit 1: RAM
left:           .res 2          ; bytes still to compare
colour:         .res 2

.macro  vdc_set reg, value
        st0     #reg
        st1     #<(value)
        st2     #>(value)
.endmacro

; Points zx0_bank:zx0_source at the data label `at`.
.macro  data_source at
        lda     #<(DATA_BANK_FIRST + (at >> 13))
        sta     zx0_bank
        lda     #<at
        sta     zx0_source
        lda     #<(((at >> 8) & $1F) + $40)
        sta     zx0_source + 1
.endmacro

.macro  set_count bytes
        lda     #<(bytes)
        sta     left
        lda     #>(bytes)
        sta     left + 1
.endmacro

        .segment "CODE"
        .include "zx0_vram.s"

reset:
        sei
        csh
        cld
        ldx     #$FF
        txs
        lda     #BANK_IO
        tam     #$01
        lda     #BANK_RAM
        tam     #$02
        lda     #$07
        sta     IRQ_DISABLE
        stz     TIMER_CONTROL
        sta     IRQ_STATUS
        lda     a:VDC_SR
        stz     failures

        ; The 256-dot mode of the viewer, display off.
        stz     VCE_CR
        vdc_set VDC_CR,  $0000
        vdc_set VDC_RCR, $0000
        vdc_set VDC_BXR, $0000
        vdc_set VDC_BYR, $0000
        vdc_set VDC_MWR, $0000
        vdc_set VDC_HSR, $0202
        vdc_set VDC_HDR, $041F
        vdc_set VDC_VPR, $1702
        vdc_set VDC_VDW, $00DF
        vdc_set VDC_VCR, $000C
        vdc_set VDC_DCR, $0000

        ; A 32 x 32 BAT of the blank character, and that character all zeros.
        vdc_set VDC_MAWR, $0000
        st0     #VDC_VWR
        ldy     #4
        clx
@bat:   st1     #BLANK_CHAR
        st2     #$00
        inx
        bne     @bat
        dey
        bne     @bat
        ldx     #16
@blank: st1     #$00
        st2     #$00
        dex
        bne     @blank

        ; VRAM: decompress, then read it back.
        data_source vram_packed
        lda     #<VRAM_TARGET
        sta     zx0_target
        lda     #>VRAM_TARGET
        sta     zx0_target + 1
        jsr     zx0_to_vram
        vdc_set VDC_MARR, VRAM_TARGET
        st0     #VDC_VWR        ; reads VRR
        data_source vram_plain
        lda     zx0_bank
        tam     #$04
        inc     a
        tam     #$08
        set_count VRAM_BYTES
@vram:  jsr     zx0_byte
        cmp     a:VDC_DATA_LO
        bne     @vram_wrong
        jsr     zx0_byte
        cmp     a:VDC_DATA_HI   ; reading the high byte moves on a word
        bne     @vram_wrong
        jsr     count_two
        bne     @vram
        bra     @ram
@vram_wrong:
        lda     #1
        tsb     failures

        ; RAM: decompress, then compare.
@ram:   data_source ram_packed
        lda     #<RAM_TARGET
        sta     zx0_target
        lda     #>RAM_TARGET
        sta     zx0_target + 1
        jsr     zx0_to_ram
        data_source ram_plain
        lda     zx0_bank
        tam     #$04
        inc     a
        tam     #$08
        lda     #<RAM_TARGET
        sta     zx0_from
        lda     #>RAM_TARGET
        sta     zx0_from + 1
        set_count RAM_BYTES
@ram_byte:
        jsr     zx0_byte
        cmp     (zx0_from)
        bne     @ram_wrong
        inc     zx0_from
        bne     @counted
        inc     zx0_from + 1
@counted:
        lda     left
        bne     @low
        dec     left + 1
@low:   dec     left
        lda     left
        ora     left + 1
        bne     @ram_byte
        bra     @show
@ram_wrong:
        lda     #2
        tsb     failures

        ; The verdict in colour 0 and colour 256 (around the display).
@show:  ldx     failures
        lda     colours_low, x
        sta     colour
        lda     colours_high, x
        sta     colour + 1
        stz     VCE_CTA_LO
        stz     VCE_CTA_HI
        lda     colour
        sta     VCE_CTW_LO
        lda     colour + 1
        sta     VCE_CTW_HI
        stz     VCE_CTA_LO
        lda     #1
        sta     VCE_CTA_HI
        lda     colour
        sta     VCE_CTW_LO
        lda     colour + 1
        sta     VCE_CTW_HI
        vdc_set VDC_CR, $0080
forever:
        bra     forever

; left less two; Z set when it reaches zero.
count_two:
        sec
        lda     left
        sbc     #2
        sta     left
        lda     left + 1
        sbc     #0
        sta     left + 1
        ora     left
        rts

colours_low:    .byte <GREEN, <RED, <BLUE, <MAGENTA
colours_high:   .byte >GREEN, >RED, >BLUE, >MAGENTA

irq:    pha
        lda     a:VDC_SR
        sta     IRQ_STATUS
        pla
nmi:    rti

        .segment "VECTORS"
        .word   irq
        .word   irq
        .word   irq
        .word   nmi
        .word   reset
