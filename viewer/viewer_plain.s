; The map and the tiles from the plain files, for viewer.s, which includes
; this without ZX0_FILES: load_picture copies bmp.map's rows into the BAT and
; bmp.set to VRAM from word 16 TILE_BASE, straight from the ROM with tia.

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

        .segment "CODE"

load_picture:
        ; ---- The transfer routine in RAM -------------------------------------
        lda     #TIA_OPCODE
        sta     transfer
        lda     #<VDC_DATA_LO
        sta     transfer + 3
        lda     #>VDC_DATA_LO
        sta     transfer + 4
        lda     #RTS_OPCODE
        sta     transfer + 7

        ; ---- Map: MAP_ROWS rows of MAP_COLUMNS words -> the BAT's rows -------
        lda     #<(DATA_BANK_FIRST + (map >> 13))   ; its bank
        sta     copy_bank
        lda     #<map
        sta     copy_offset
        lda     #<((map >> 8) & $1F)
        sta     copy_offset + 1
        stz     bat_address
        stz     bat_address + 1
        lda     #MAP_ROWS
        sta     rows_left
@row:   st0     #VDC_MAWR
        lda     bat_address
        sta     a:VDC_DATA_LO     ; a: the hardware page, not zero page
        lda     bat_address + 1
        sta     a:VDC_DATA_HI
        st0     #VDC_VWR
        lda     #<MAP_ROW_BYTES
        sta     copy_count
        lda     #>MAP_ROW_BYTES
        sta     copy_count + 1
        jsr     copy_to_vdc     ; leaves copy_bank/copy_offset at the next row
        clc
        lda     bat_address
        adc     #<BAT_WIDTH
        sta     bat_address
        lda     bat_address + 1
        adc     #>BAT_WIDTH
        sta     bat_address + 1
        dec     rows_left
        bne     @row

        ; ---- Tiles: bmp.set -> VRAM from 16 TILE_BASE ------------------------
        ; copy_bank/copy_offset now point at bmp.set, right after the map.
        vdc_set VDC_MAWR, TILE_BASE * CHARACTER_WORDS
        st0     #VDC_VWR
        lda     #<TILESET_BYTES
        sta     copy_count
        lda     #>TILESET_BYTES
        sta     copy_count + 1
        jmp     copy_to_vdc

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
