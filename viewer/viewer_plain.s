; The map and the tiles from the plain files, for viewer.s, which includes
; this without ZX0_FILES: load_picture copies bmp.map's rows into the BAT and
; bmp.set to VRAM from word 16 TILE_BASE, straight from the ROM with tia
; (copy_to_vdc, viewer_copy.s).

        .include "viewer_copy.s"

        .segment "CODE"

load_picture:
        jsr     init_transfer

        ; ---- Map: MAP_ROWS rows of MAP_COLUMNS words -> the BAT's rows -------
        copy_from_data map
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
        next_bat_row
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
