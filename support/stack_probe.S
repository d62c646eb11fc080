// __chkstk: the stack probe that AArch64 Windows-style code generation calls
// before it lowers sp by a frame larger than a page. The caller passes the
// frame size divided by 16 in x15 and subtracts x15 << 4 from sp itself after
// the call, so x15 must come back unchanged.
//
// The probe touches one word in every 4 KiB page of the new frame, from the
// top down, so that a firmware stack guard page is hit before anything below
// it is written. The final probe is at the lowest byte of the frame, never
// below it. Only x16 and x17 change: not even the condition flags, since the
// compiler assumes nothing else is clobbered around the call.
        .text
        .globl  __chkstk
        .p2align 2
__chkstk:
        lsl     x16, x15, #4            // bytes still to cover
        mov     x17, sp                 // address of the last probe
1:      sub     x16, x16, #4096
        tbnz    x16, #63, 2f            // less than a page left
        sub     x17, x17, #4096
        ldr     xzr, [x17]
        b       1b
2:      add     x16, x16, #4096
        sub     x17, x17, x16           // lowest byte of the frame
        ldr     xzr, [x17]
        ret
