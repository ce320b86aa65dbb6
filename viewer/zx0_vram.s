; ZX0 decompressors for the HuC6280, for pcebg's "classic" ZX0 streams
; (pcebg --compress zx0 and zx0-vram): zx0_to_vram writes the data to VRAM
; through the VDC's data port, keeping the last 2 KiB in a RAM ring buffer that
; copies from up to 2048 bytes back read from (all of zx0-vram's copies); a
; copy from farther back (zx0's may reach 32640 bytes) reads VRAM itself
; through the VDC's read address, a byte at a time, which is slower.
; zx0_to_ram writes the data to RAM, where copies read the output itself.
;
; The stream (see src/compress/zx0_compressor.cpp): bits are taken from flag
; bytes, high bit first, a new flag byte read from the stream whenever the last
; one is used up; numbers are interlaced Elias gamma codes (a 0 flag and a bit
; for each bit after the leading 1, then a 1 flag). Literals: a count, the
; bytes, then a flag (1 = new offset, 0 = copy from the last offset). Copy from
; the last offset: a length, then a flag (1 = new offset, 0 = literals). New
; offset: its high part as a number (256 ends the stream), a byte whose bits
; 1-7 are 127 - the low part and whose bit 0 is the first flag of the length
; less one; then a flag as after a copy. The stream starts with literals and a
; last offset of 1.
;
; The stream lies in ROM and is read through MPR2 and MPR3 ($4000-$7FFF): the
; caller gives its bank and its address in $4000-$5FFF; the routines map that
; bank and the next, and move on a bank whenever the address reaches $6000.
; They leave MPR2 and MPR3 mapped at the stream's end.
;
; Include this file in a program that sets MPR0 to the hardware page and MPR1
; to the work RAM; it uses 18 bytes of zero page from ZX0_ZP ($EC unless
; defined) and, for zx0_to_vram, the 2 KiB of RAM from ZX0_RING ($3800 unless
; defined; aligned to 2 KiB). No interrupt may use the VDC while zx0_to_vram
; runs (it selects the VDC's registers itself). Each word goes to the VDC as
; its two bytes back to back, so that a far copy's read never comes between
; them. Counts and
; lengths are 16 bits: the data may be up to 64 KiB long. An odd
; number of bytes to VRAM leaves the last byte unwritten (the VDC writes a
; word at its high byte); pcebg's data is always whole words.

.ifndef ZX0_ZP
ZX0_ZP          = $EC
.endif
.ifndef ZX0_RING
ZX0_RING        = $3800
.endif
        .assert (ZX0_RING & $07FF) = 0, error, "ZX0_RING is not aligned to 2 KiB"

; The arguments.
zx0_source      = ZX0_ZP + 0    ; word: the stream's address, $4000-$5FFF
zx0_bank        = ZX0_ZP + 2    ; byte: the ROM bank of that address
zx0_target      = ZX0_ZP + 3    ; word: the VRAM word address, or the RAM address
; The routines' own.
zx0_length      = ZX0_ZP + 5    ; word: a count or a length being read or used
zx0_offset      = ZX0_ZP + 7    ; word: the last offset
zx0_from        = ZX0_ZP + 9    ; word: where a copy reads
zx0_bits        = ZX0_ZP + 11   ; byte: the flag byte's bits still unread, then a 1
zx0_odd         = ZX0_ZP + 12   ; byte: nonzero when the next VRAM byte is a high byte
zx0_to_vdc      = ZX0_ZP + 13   ; byte: nonzero for zx0_to_vram
zx0_low         = ZX0_ZP + 14   ; byte: the offset byte's bits 1-7
zx0_from_odd    = ZX0_ZP + 14   ; byte: in a far copy, nonzero when it reads a high byte
zx0_pending     = ZX0_ZP + 15   ; byte: the low byte of the VRAM word being put together
zx0_word        = ZX0_ZP + 16   ; word: the VRAM word address that word goes to

ZX0_RING_HIGH   = >ZX0_RING     ; the ring buffer's first page
ZX0_RING_BYTES  = 2048          ; copies from farther back read VRAM
ZX0_STREAM_END  = $60           ; the page after the stream's window bank

; Decompresses the stream at zx0_bank:zx0_source to VRAM from word address
; zx0_target on. Uses A, X, Y.
zx0_to_vram:
        st0     #$00            ; MAWR = the target word
        lda     zx0_target
        sta     zx0_word
        sta     a:$0002
        lda     zx0_target + 1
        sta     zx0_word + 1
        sta     a:$0003
        st0     #$02            ; then VWR: the data port writes VRAM
        stz     zx0_odd
        lda     #ZX0_RING_HIGH
        stz     zx0_target      ; from now on zx0_target walks the ring buffer
        sta     zx0_target + 1
        lda     #1
        bra     zx0_start

; Decompresses the stream at zx0_bank:zx0_source to RAM from zx0_target on.
; Uses A, X, Y.
zx0_to_ram:
        cla
zx0_start:
        sta     zx0_to_vdc
        lda     zx0_bank
        tam     #$04            ; MPR2
        inc     a
        tam     #$08            ; MPR3
        lda     #$80            ; no flag bits yet
        sta     zx0_bits
        lda     #1
        sta     zx0_offset
        stz     zx0_offset + 1
@literals:
        jsr     zx0_gamma
@literal:
        jsr     zx0_byte
        jsr     zx0_put
        jsr     zx0_count_down
        bne     @literal
        jsr     zx0_bit
        bcs     @new_offset
        jsr     zx0_gamma       ; a copy from the last offset
        jsr     zx0_copy
        jsr     zx0_bit
        bcc     @literals
@new_offset:
        jsr     zx0_gamma       ; the high part, 1-255, or 256 for the end
        lda     zx0_length + 1
        bne     @end
        jsr     zx0_byte
        lsr     a               ; carry: the length's first flag
        sta     zx0_low
        php
        lda     zx0_length      ; offset = high * 128 - low
        lsr     a
        sta     zx0_offset + 1
        cla
        ror     a
        sec
        sbc     zx0_low
        sta     zx0_offset
        lda     zx0_offset + 1
        sbc     #0
        sta     zx0_offset + 1
        plp
        jsr     zx0_gamma_after ; the length less one
        inc     zx0_length
        bne     @copy
        inc     zx0_length + 1
@copy:  jsr     zx0_copy
        jsr     zx0_bit
        bcs     @new_offset
        bra     @literals
@end:   rts

; The next flag bit in the carry.
zx0_bit:
        asl     zx0_bits
        bne     @done           ; else the carry holds the end marker: a new byte
        jsr     zx0_byte
        sec
        rol     a
        sta     zx0_bits
@done:  rts

; A gamma number into zx0_length. zx0_gamma_after: its first flag is already
; in the carry.
zx0_gamma:
        jsr     zx0_bit
zx0_gamma_after:
        lda     #1
        sta     zx0_length
        stz     zx0_length + 1
@next:  bcs     @done
        jsr     zx0_bit
        rol     zx0_length
        rol     zx0_length + 1
        jsr     zx0_bit
        bra     @next
@done:  rts

; The stream's next byte in A, moving on a bank at the window's end. Uses X.
zx0_byte:
        lda     (zx0_source)
        inc     zx0_source
        bne     @done
        inc     zx0_source + 1
        ldx     zx0_source + 1
        cpx     #ZX0_STREAM_END
        bne     @done
        ldx     #$40
        stx     zx0_source + 1
        pha
        inc     zx0_bank
        lda     zx0_bank
        tam     #$04
        inc     a
        tam     #$08
        pla
@done:  rts

; zx0_length less one; Z set when it reaches zero.
zx0_count_down:
        lda     zx0_length
        bne     @low
        dec     zx0_length + 1
@low:   dec     zx0_length
        lda     zx0_length
        ora     zx0_length + 1
        rts

; Writes A to the output and moves on.
zx0_put:
        sta     (zx0_target)
        ldx     zx0_to_vdc
        beq     @ram
        ldx     zx0_odd
        bne     @high
        sta     zx0_pending     ; a low byte waits for its high byte
        inc     zx0_odd
        bra     @ring
@high:  ldx     zx0_pending
        stx     a:$0002
        sta     a:$0003         ; writes the word, MAWR moves on
        stz     zx0_odd
        inc     zx0_word
        bne     @ring
        inc     zx0_word + 1
@ring:  inc     zx0_target      ; the next byte of the ring buffer, after its end its start
        bne     @done
        lda     zx0_target + 1
        inc     a
        and     #$07
        ora     #ZX0_RING_HIGH
        sta     zx0_target + 1
        rts
@ram:   inc     zx0_target
        bne     @done
        inc     zx0_target + 1
@done:  rts

; Copies zx0_length bytes (at least 1) from zx0_offset bytes back.
zx0_copy:
        lda     zx0_to_vdc
        beq     @near
        lda     zx0_offset + 1  ; to VRAM from more than ZX0_RING_BYTES back?
        cmp     #>ZX0_RING_BYTES
        bcc     @near
        bne     zx0_copy_far
        lda     zx0_offset
        bne     zx0_copy_far
@near:  sec
        lda     zx0_target
        sbc     zx0_offset
        sta     zx0_from
        lda     zx0_target + 1
        sbc     zx0_offset + 1
        ldx     zx0_to_vdc
        beq     @set
        and     #$07
        ora     #ZX0_RING_HIGH
@set:   sta     zx0_from + 1
@byte:  lda     (zx0_from)
        jsr     zx0_put
        inc     zx0_from
        bne     @counted
        lda     zx0_from + 1
        inc     a
        ldx     zx0_to_vdc
        beq     @page
        and     #$07
        ora     #ZX0_RING_HIGH
@page:  sta     zx0_from + 1
@counted:
        jsr     zx0_count_down
        bne     @byte
        rts

; zx0_copy from VRAM: the byte offset - odd bytes before the next word lies in
; word zx0_word - (offset - odd + 1) / 2, its high byte when offset - odd is
; odd. Each byte sets the read address (MARR), reads the byte, then selects
; the write register again; whole words only lie there, as the ring buffer's
; 2 KiB come between.
zx0_copy_far:
        sec                     ; zx0_from = offset - odd
        lda     zx0_offset
        sbc     zx0_odd
        sta     zx0_from
        lda     zx0_offset + 1
        sbc     #0
        sta     zx0_from + 1
        lda     zx0_from
        and     #1
        sta     zx0_from_odd
        lsr     zx0_from + 1    ; (offset - odd + 1) / 2
        ror     zx0_from
        lda     zx0_from_odd
        beq     @even
        inc     zx0_from
        bne     @even
        inc     zx0_from + 1
@even:  sec                     ; zx0_from = zx0_word - that
        lda     zx0_word
        sbc     zx0_from
        sta     zx0_from
        lda     zx0_word + 1
        sbc     zx0_from + 1
        sta     zx0_from + 1
@byte:  st0     #$01            ; MARR = the word to read
        lda     zx0_from
        sta     a:$0002
        lda     zx0_from + 1
        sta     a:$0003
        st0     #$02            ; VRR, and VWR for the next write
        lda     zx0_from_odd
        bne     @high
        lda     a:$0002
        inc     zx0_from_odd
        bra     @put
@high:  lda     a:$0003
        stz     zx0_from_odd
        inc     zx0_from
        bne     @put
        inc     zx0_from + 1
@put:   jsr     zx0_put
        jsr     zx0_count_down
        bne     @byte
        rts
