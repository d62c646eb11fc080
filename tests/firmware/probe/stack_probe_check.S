// StackProbeClobbers (FrameUnits, Dump): calls __chkstk with x15 = FrameUnits
// the way compiled code does, with every other register holding a known
// value, and stores what the registers hold right after the call into Dump:
//   Dump[0..29]  x0..x29 after the call (x16, x17 included, not checked)
//   Dump[30]     NZCV after the call
//   Dump[31]     sp after the call
//   Dump[32]     x18 before the call
//   Dump[33]     sp before the call
// Register n is loaded with 0xC0DE00000000 | n (x15 with FrameUnits, x18 is
// the firmware's platform register and keeps its value); NZCV with Z and C.
        .text
        .globl  StackProbeClobbers
        .p2align 2
StackProbeClobbers:
        stp     x29, x30, [sp, #-112]!
        stp     x19, x20, [sp, #16]
        stp     x21, x22, [sp, #32]
        stp     x23, x24, [sp, #48]
        stp     x25, x26, [sp, #64]
        stp     x27, x28, [sp, #80]
        str     x1, [sp, #96]           // Dump, reloaded after the call
        str     x18, [x1, #256]
        mov     x16, sp
        str     x16, [x1, #264]

        mov     x15, x0
        .irp    n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,19,20,21,22,23,24,25,26,27,28,29
        movz    x\n, #\n
        movk    x\n, #0xC0DE, lsl #32
        .endr
        mov     x16, #0x60000000        // Z and C
        msr     nzcv, x16
        bl      __chkstk

        // x16 and x17 are free now: nothing else may be touched before it is
        // stored.
        mrs     x17, nzcv
        ldr     x16, [sp, #96]
        stp     x0, x1, [x16, #0]
        stp     x2, x3, [x16, #16]
        stp     x4, x5, [x16, #32]
        stp     x6, x7, [x16, #48]
        stp     x8, x9, [x16, #64]
        stp     x10, x11, [x16, #80]
        stp     x12, x13, [x16, #96]
        stp     x14, x15, [x16, #112]
        stp     x16, x17, [x16, #128]
        stp     x18, x19, [x16, #144]
        stp     x20, x21, [x16, #160]
        stp     x22, x23, [x16, #176]
        stp     x24, x25, [x16, #192]
        stp     x26, x27, [x16, #208]
        stp     x28, x29, [x16, #224]
        str     x17, [x16, #240]
        mov     x17, sp
        str     x17, [x16, #248]

        ldp     x19, x20, [sp, #16]
        ldp     x21, x22, [sp, #32]
        ldp     x23, x24, [sp, #48]
        ldp     x25, x26, [sp, #64]
        ldp     x27, x28, [sp, #80]
        ldp     x29, x30, [sp], #112
        ret
