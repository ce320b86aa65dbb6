; Copying data from the ROM's banks to the VDC, for viewer_plain.s and
; viewer_sprites.s: copy_to_vdc copies copy_count bytes from copy_bank,
; copy_offset to the VDC's data port, 8 KiB at a time with tia, once
; init_transfer has set up its routine in RAM.

        .segment "BSS"
; A "tia source, $0002, length" followed by rts, run from RAM so that its
; source and length can change; copy_to_vdc fills them in.
transfer:       .res 8
copy_bank:      .res 1          ; the ROM bank of the next byte to copy
copy_offset:    .res 2          ; its offset in that bank, 0-$1FFF
copy_count:     .res 2          ; the bytes still to copy (even)
chunk:          .res 2          ; the bytes of this transfer

TIA_OPCODE      = $E3
RTS_OPCODE      = $60

; Points copy_bank/copy_offset at the data label `at` (an offset from bank 1).
.macro  copy_from_data at
        lda     #<(DATA_BANK_FIRST + (at >> 13))
        sta     copy_bank
        lda     #<at
        sta     copy_offset
        lda     #<((at >> 8) & $1F)
        sta     copy_offset + 1
.endmacro

        .segment "CODE"

; The transfer routine in RAM.
init_transfer:
        lda     #TIA_OPCODE
        sta     transfer
        lda     #<VDC_DATA_LO
        sta     transfer + 3
        lda     #>VDC_DATA_LO
        sta     transfer + 4
        lda     #RTS_OPCODE
        sta     transfer + 7
        rts

; Copies copy_count bytes (even, at most $FFFE) of the data from ROM bank
; copy_bank, offset copy_offset, to the VDC's data port, at most 8 KiB a
; transfer: each maps its bank and the next at $4000-$7FFF and runs one tia.
; Leaves copy_bank/copy_offset at the byte after the last one copied.
copy_to_vdc:
@next:  lda     copy_count
        ora     copy_count + 1
        beq     @done
        lda     copy_bank
        tam     #$04            ; MPR2: the bank at $4000
        inc     a
        tam     #$08            ; MPR3: the next one at $6000
        lda     copy_count + 1  ; chunk = min(count, $2000)
        cmp     #$20
        bcc     @short
        stz     chunk
        lda     #$20
        sta     chunk + 1
        bra     @copy
@short: sta     chunk + 1
        lda     copy_count
        sta     chunk
@copy:  lda     copy_offset
        sta     transfer + 1
        lda     copy_offset + 1
        clc
        adc     #>DATA_WINDOW
        sta     transfer + 2
        lda     chunk
        sta     transfer + 5
        lda     chunk + 1
        sta     transfer + 6
        jsr     transfer        ; tia: alternates $0002/$0003 from $0002
        sec                     ; count -= chunk
        lda     copy_count
        sbc     chunk
        sta     copy_count
        lda     copy_count + 1
        sbc     chunk + 1
        sta     copy_count + 1
        clc                     ; offset += chunk, into the next bank from $2000 on
        lda     copy_offset
        adc     chunk
        sta     copy_offset
        lda     copy_offset + 1
        adc     chunk + 1
        cmp     #$20
        bcc     @same
        sbc     #$20            ; carry is set
        inc     copy_bank
@same:  sta     copy_offset + 1
        bra     @next
@done:  rts
