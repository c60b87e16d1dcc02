@ A probe program for the ARM core's tests, built for the chip as a flashed
@ image. main sets every register it can to a known value, with floating-
@ point state live, and polls UART0's raw interrupt status until the
@ handler has run: the interrupt, at the receive time-out, is taken between
@ two of those polls. The polls read the register itself, or with ROM_POLLS
@ defined (arm_probe_rom) call the ROM's UARTIntStatus. It then stores what
@ the registers hold into `after` and idles. The handler records its stack
@ pointer and EXC_RETURN, drains the byte, and by the key received clobbers
@ the caller-saved and floating-point registers ('c'), executes an undefined
@ instruction ('u'), reads outside the memory map ('m'), sets and reads bits
@ through SRAM's bit-band alias ('b'), pushes until it runs off the stack's
@ bottom ('o'), branches to an address without the Thumb bit ('j') or
@ stores to flash ('r'); 'w', 'h' and 'a' are accesses for the board's
@ register decode (at `access_keys`).
@
@ The processor's state in the board's decisions: every handler counts
@ itself in `taken`. The first key of 'p', 'q', 'x', 'i', 's', 'n' and 'z'
@ gives main a task after its polls: PRIMASK ('p'), BASEPRI ('q') or
@ FAULTMASK ('x') raised around a wfi, counting the interrupts taken under
@ the mask and once it is lowered (FAULTMASK's with polls in place of the
@ wfi, which no interrupt would wake); a wfi alone ('i'); a supervisor call
@ ('s'); floating point after CPACR is closed, opened by the ROM and closed
@ again ('n'); a fault with FAULTMASK set ('z'). In the handler: a
@ supervisor call ('e'), a fault that the hard fault's handler repeats
@ ('k'), floating point after CPACR is closed ('f'), or a loop without
@ board operations ('l'). The hard fault's handler records its frame and
@ goes on to FaultISR.
@
@ With EXCEPTIONS defined (arm_probe_exceptions) the reset vector and the
@ handlers are instead those of the exception check at the end of this file.
        .syntax unified
        .cpu cortex-m4
        .fpu fpv4-sp-d16
        .thumb

        .equ UART0, 0x4000C000
        .equ UARTRIS, 0x3C
        .equ UARTICR, 0x44
        .equ GPIOA_PCTL, 0x4000452C
        .equ CPACR, 0xE000ED88
        .equ ROM_API, 0x01000010

        @ A ROM routine: group g, slot s of the API table.
        .macro rom g, s
        ldr r12, =ROM_API
        ldr r12, [r12, #4 * \g]
        ldr r12, [r12, #4 * \s]
        blx r12
        .endm

        .section .intvecs, "a"
        .word __stack_end
        .ifdef EXCEPTIONS
        .word ExceptionsReset
        .word NmiSR
        .word EntryHardFault          @ 3: hard fault
        .rept 7
        .word IntDefaultHandler
        .endr
        .word EntrySvc                @ 11: supervisor call
        .rept 2
        .word IntDefaultHandler
        .endr
        .word EntryPendSV             @ 14: PendSV
        .rept 155 - 15
        .word IntDefaultHandler
        .endr
        .else
        .word ResetISR
        .word NmiSR
        .word HardFaultHandler        @ 3: hard fault
        .rept 7
        .word IntDefaultHandler
        .endr
        .word SVCHandler              @ 11: supervisor call
        .rept 9
        .word IntDefaultHandler
        .endr
        .word UARTIntHandler          @ 21: UART0
        .rept 155 - 22
        .word IntDefaultHandler
        .endr
        .endif

        .text
        .thumb_func
        .global ResetISR
ResetISR:
        ldr r0, =CPACR
        ldr r1, [r0]
        orr r1, r1, #0x00F00000
        str r1, [r0]
        b main

        .thumb_func
        .global main
        .type main, %function
main:
        ldr r0, =0xF0000800           @ GPIO port A's clock
        rom 13, 6
        ldr r0, =0xF0001800           @ UART0's clock
        rom 13, 6
        ldr r0, =GPIOA_PCTL           @ PA0 U0Rx, PA1 U0Tx
        movs r1, #0x11
        str r1, [r0]
        ldr r0, =0x40004000
        movs r1, #3
        rom 4, 21                     @ the pins to the UART
        ldr r0, =UART0
        ldr r1, =16000000
        ldr r2, =115200
        movs r3, #0x60                @ 8N1
        rom 1, 5
        movs r0, #21
        rom 14, 0                     @ IntEnable
        ldr r0, =UART0
        movs r1, #0x50                @ receive and receive time-out
        rom 1, 17
        rom 14, 1                     @ interrupts on
        ldr r0, =bits
        movs r1, #1
        strb r1, [r0]
        ldr r0, =handled
        movs r1, #0
        str r1, [r0]
        ldr r0, =task
        str r1, [r0]
        ldr r0, =taken
        str r1, [r0]

        @ The known state: s0-s31 = 1.0 + n, r0-r6 and r8-r10 = 0x1000 + n,
        @ lr = 0x1014, the flags N, Z, C, V, Q and GE 0b1010, FPSCR's rounding
        @ toward zero.
        vmov.f32 s0, #1.0
        vmov.f32 s1, #1.0
        vadd.f32 s1, s1, s0
        .irp n, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        vadd.f32 s\n, s0, s1
        vmov.f32 s1, s\n
        .endr
        vmov.f32 s1, #2.0
        ldr r0, =0x00C00000
        vmsr fpscr, r0
        ldr r0, =0xF80A0000
        msr APSR_nzcvqg, r0
        .ifdef ROM_POLLS
        ldr r11, =ROM_API             @ the ROM's UARTIntStatus: group 1, slot 19
        ldr r11, [r11, #4 * 1]
        ldr r11, [r11, #4 * 19]
        .else
        ldr r11, =UART0 + UARTRIS
        .endif
        movw r0, #0x1000
        movw r1, #0x1001
        movw r2, #0x1002
        movw r3, #0x1003
        movw r4, #0x1004
        movw r5, #0x1005
        movw r6, #0x1006
        movw r8, #0x1008
        movw r9, #0x1009
        movw r10, #0x100A
        movw lr, #0x1014              @ the ROM calls replace it
        .ifdef ROM_POLLS
poll:   ldr r0, =UART0
        blx r11
        ldr r0, =UART0
        blx r11
        .else
poll:   ldr r7, [r11]
        ldr r7, [r11]
        .endif
        ldr r7, =handled
        ldr r7, [r7]
        cbnz r7, polled
        b poll
polled:

        ldr r12, =after
        stmia r12, {r0-r11, lr}
        add r12, r12, #13 * 4
        vstmia r12, {s0-s31}
        add r12, r12, #32 * 4
        mrs r0, apsr
        str r0, [r12]
        mov r0, sp
        str r0, [r12, #4]
        vmrs r0, fpscr
        str r0, [r12, #8]
        ldr r0, =task
        ldr r0, [r0]
        cmp r0, #'p'
        beq mask_primask
        cmp r0, #'q'
        beq mask_basepri
        cmp r0, #'x'
        beq mask_faultmask
        cmp r0, #'i'
        beq sleep
        cmp r0, #'s'
        beq supervisor_call
        cmp r0, #'n'
        beq fp_closed_in_main
        cmp r0, #'z'
        beq fault_under_faultmask
idle:   b idle

        @ `taken` into the word at `to`.
        .macro count to
        ldr r0, =taken
        ldr r0, [r0]
        ldr r1, =\to
        str r0, [r1]
        .endm

mask_primask:
        cpsid i
        wfi
        count under_mask
        cpsie i
        count unmasked
        b idle
mask_basepri:
        movs r0, #0x20
        msr basepri, r0
        wfi
        count under_mask
        movs r0, #0
        msr basepri, r0
        count unmasked
        b idle
mask_faultmask:                       @ no interrupt wakes a wfi under FAULTMASK: polls
        cpsid f
        ldr r0, =UART0
1:      ldr r1, [r0, #UARTRIS]
        cmp r1, #0
        beq 1b
        count under_mask
        cpsie f
        count unmasked
        b idle
sleep:  wfi
        .global woke
woke:   count under_mask
        b idle
supervisor_call:
        svc #0
        .global after_svc
after_svc:
        count unmasked
        b idle
fp_closed_in_main:
        ldr r0, =CPACR
        movs r1, #0
        str r1, [r0]
        rom 26, 0                     @ FPUEnable
        vmov.f32 s2, #3.0
        ldr r0, =CPACR
        movs r1, #0
        str r1, [r0]
        .global fp_in_main
fp_in_main:
        vmov.f32 s3, #3.0
        b idle
fault_under_faultmask:
        cpsid f
        udf #2
        .size main, . - main
        .ltorg

        .thumb_func
        .global UARTIntHandler
UARTIntHandler:
        ldr r0, =seen
        mov r1, sp
        str r1, [r0]
        str lr, [r0, #4]
        movs r1, #1
        str r1, [r0, #8]              @ handled
        ldr r1, =UART0
        ldr r2, [r1]
        and r2, r2, #0xFF
        movs r3, #0x50
        str r3, [r1, #UARTICR]
        ldr r0, =taken
        ldr r3, [r0]
        adds r3, #1
        str r3, [r0]
        cmp r2, #'u'
        beq undefined
        cmp r2, #'m'
        beq outside
        cmp r2, #'b'
        beq bitband
        cmp r2, #'o'
        beq overflow
        cmp r2, #'e'
        beq svc_in_handler
        cmp r2, #'k'
        beq fault_twice
        cmp r2, #'f'
        beq fp_closed_in_handler
        cmp r2, #'l'
        beq busy
        ldr r0, =task                 @ the first key is main's task
        ldr r3, [r0]
        cbnz r3, 1f
        str r2, [r0]
1:      b access_keys                 @ r1 still at UART0
        @ 'c' and any other key: clobber what a handler may.
clobber:
        movs r0, #0
        mov r1, r0
        mov r2, r0
        mov r3, r0
        mov r12, r0
        vmov.f32 s0, #-1.5
        .irp n, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmul.f32 s\n, s0, s0
        .endr
        vmsr fpscr, r0
        bx lr
undefined:
        udf #0
outside:
        ldr r0, =0x60000000
        ldr r0, [r0]
        bx lr
overflow:
        push {r0-r7}
        b overflow
svc_in_handler:
        svc #0
        .global after_svc_in_handler
after_svc_in_handler:
        bx lr
fault_twice:
        ldr r0, =task
        str r2, [r0]
        udf #0
fp_closed_in_handler:
        ldr r0, =CPACR
        movs r1, #0
        str r1, [r0]
        .global fp_in_handler
fp_in_handler:
        vmul.f32 s0, s0, s0
        bx lr
busy:   ldr r0, =task
        str r2, [r0]
        b .
bitband:
        ldr r0, =bits                 @ bit 3 of `bits` set, then bit 0 cleared
        sub r0, r0, #0x20000000
        lsl r0, r0, #5
        add r0, r0, #0x22000000
        movs r1, #1
        str r1, [r0, #3 * 4]
        movs r1, #0
        str r1, [r0]
        ldr r2, [r0, #3 * 4]
        ldr r3, [r0, #1 * 4]
        ldr r0, =bits_read
        strb r2, [r0]
        strb r3, [r0, #1]
        bx lr
        .ltorg

        @ Keys 'w', 'h' and 'a', with r1 at UART0: accesses for the board's
        @ register decode. A read of a register it does not model, the
        @ watchdog's load register ('w'); a halfword and a byte store to the
        @ data register, which send their low bytes, "HB" ('h'); an unaligned
        @ word read of the data register ('a'). Then two more faults: a
        @ branch to an address without the Thumb bit ('j') and a store to
        @ flash ('r').
        .equ WATCHDOG0, 0x40000000
access_keys:
        cmp r2, #'w'
        beq unmodelled_read
        cmp r2, #'h'
        beq part_word_stores
        cmp r2, #'a'
        beq unaligned_read
        cmp r2, #'j'
        beq branch_without_thumb
        cmp r2, #'r'
        beq flash_store
        b clobber
unmodelled_read:
        ldr r0, =WATCHDOG0
        ldr r0, [r0]
        bx lr
part_word_stores:
        movw r0, #0x2148              @ 'H', and bits 15:8 that are not data
        strh r0, [r1]
        movs r0, #'B'
        strb r0, [r1]
        bx lr
unaligned_read:
        ldr r0, [r1, #1]
branch_without_thumb:
        ldr r0, =flash_store          @ a label's address: bit 0 clear
        bx r0
flash_store:
        movs r0, #0
        str r0, [r0, #0x400]
        .ltorg
        @ The frame's return address and xPSR, and EXC_RETURN, into `fault`;
        @ after 'k' it faults again.
        .thumb_func
        .global HardFaultHandler
HardFaultHandler:
        ldr r0, =fault
        ldr r1, [sp, #24]
        str r1, [r0]
        ldr r1, [sp, #28]
        str r1, [r0, #4]
        str lr, [r0, #8]
        ldr r1, =task
        ldr r1, [r1]
        cmp r1, #'k'
        bne FaultISR
        udf #1

        @ The frame's return address into `svc_seen`.
        .thumb_func
        .global SVCHandler
SVCHandler:
        ldr r0, =svc_seen
        ldr r1, [sp, #24]
        str r1, [r0]
        bx lr
        .ltorg

        .thumb_func
        .global NmiSR
NmiSR:  b NmiSR
        .thumb_func
        .global FaultISR
FaultISR: b FaultISR
        .thumb_func
        .global IntDefaultHandler
IntDefaultHandler: b IntDefaultHandler

        .section .data
        .global after, seen, handled, bits, bits_read
        .align 2
after:  .space 4 * (13 + 32 + 3)
seen:   .space 8
handled: .space 4
bits:   .byte 0x01
bits_read: .byte 0, 0
        .global task, taken, under_mask, unmasked, fault, svc_seen
        .align 2
task:   .space 4
taken:  .space 4
under_mask: .space 4
unmasked: .space 4
fault:  .space 12
svc_seen: .space 4

@ --- Exception entry and return (EXCEPTIONS: arm_probe_exceptions) ----------
@ From reset, with no ROM, no UART and no register but CPACR, ICSR and SHPR3,
@ so that an emulator of any Cortex-M4F board runs the same bytes: the stack
@ is filled with each word's address inverted, SP set 128 bytes below its
@ top and PendSV given the lowest priority, 0xE0. Then seven supervisor
@ calls, each from a known state of every register (`set_state`,
@ `set_fp`): 1 the basic frame; 2 the same with SP 4 bytes off 8-byte
@ alignment (the frame a word lower, the word above it left as it was,
@ xPSR bit 9 set); 3 and 4 the same with floating-point state live (the
@ 26-word frame, whose registers are stacked lazily, at the handler's first
@ floating-point instruction); 5 PendSV pended in the handler, which waits
@ and is tail-chained at its return; 6 the same, and in PendSV's handler,
@ with its own floating-point state live, a supervisor call, which preempts
@ it; 7 a fault in the handler, which the hard fault preempts. Each handler
@ copies what it finds at its entry into `record` (`frame_entry`:
@ EXC_RETURN, IPSR, SP and the 28 words from SP up), and those that use the
@ FPU copy it again after their first floating-point instruction. After
@ each return the code that was interrupted copies every register
@ (`snapshot`). The hard fault's handler ends at _exit, where semihosting
@ writes the stack and `record` to the console and exits; the ARM core
@ stops the run at _exit before it. (ARMv7-M architecture manual: exception
@ entry and return, tail-chaining, priority, lazy floating-point state
@ preservation.)
        .equ ICSR, 0xE000ED04
        .equ PENDSVSET, 1 << 28
        .equ SHPR3, 0xE000ED20
        .equ PENDSV_LOWEST, 0xE0 << 16
        .equ FRAME_TAG, 0x4600        @ 'F', the step and where: a frame_entry
        .equ SNAPSHOT_TAG, 0x5200     @ 'R', the step and where: a snapshot
        .equ AFTER_FP, 0x80           @ copied after the handler's first FP instruction
        .equ NESTED, 0x40             @ in the supervisor call PendSV's handler made
        .equ CHAINED, 0x20            @ in PendSV's handler

        .text
        @ `step` := n
        .macro step n
        ldr r0, =step
        movs r1, #\n
        str r1, [r0]
        .endm

        @ APSR's flags, then r0-r12 = base + n and lr = base + 14.
        .macro set_state base, flags
        ldr r0, =\flags
        msr APSR_nzcvqg, r0
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12
        movw r\n, #\base + \n
        .endr
        movw lr, #\base + 14
        .endm

        @ s0-s31 from `table`, and FPSCR; live floating-point state from here.
        .macro set_fp table, fpscr
        ldr r0, =\table
        vldmia r0, {s0-s31}
        ldr r0, =\fpscr
        vmsr fpscr, r0
        .endm

        @ r0-r3, r12 and the flags changed, as a handler may.
        .macro clobber base
        ldr r0, =0x30000000
        msr APSR_nzcvqg, r0
        .irp n, 0,1,2,3,12
        movw r\n, #\base + \n
        .endr
        .endm

        @ Into the record, at the tag in r0: lr, IPSR, SP and the 28 words from
        @ SP up; r0-r3 and r12 changed.
        .macro frame_entry
        ldr r1, =record_at
        ldr r2, [r1]
        str r0, [r2], #4
        str lr, [r2], #4
        mrs r3, ipsr
        str r3, [r2], #4
        mov r3, sp
        str r3, [r2], #4
        movs r0, #28
copy\@: ldr r12, [r3], #4
        str r12, [r2], #4
        subs r0, #1
        bne copy\@
        str r2, [r1]
        .endm

        @ frame_entry at FRAME_TAG | where | the step.
        .macro frame_at where
        ldr r0, =step
        ldr r0, [r0]
        movw r1, #FRAME_TAG | \where
        orr r0, r0, r1
        frame_entry
        .endm

        @ Every register as it is, into the record at SNAPSHOT_TAG | where |
        @ the step; they stay as they were, the flags and CONTROL too.
        .macro snapshot where
        push {r0-r12, lr}
        ldr r0, =step
        ldr r0, [r0]
        movw r1, #SNAPSHOT_TAG | \where
        orr r0, r0, r1
        bl snapshot_body
        pop {r0-r12, lr}
        .endm

        .thumb_func
        .global ExceptionsReset
ExceptionsReset:
        ldr r0, =CPACR
        ldr r1, [r0]
        orr r1, r1, #0x00F00000
        str r1, [r0]
        ldr r0, =SHPR3
        ldr r1, =PENDSV_LOWEST
        str r1, [r0]
        ldr r0, =__stack_start
        ldr r1, =__stack_end
1:      mvn r2, r0
        str r2, [r0], #4
        cmp r0, r1
        bne 1b
        ldr r0, =record
        ldr r1, =record_end
        movs r2, #0
2:      str r2, [r0], #4
        cmp r0, r1
        bne 2b
        ldr r0, =record_at
        ldr r1, =record
        str r1, [r0]
        ldr r0, =__stack_end - 128
        mov sp, r0

        step 1
        set_state 0x1100, 0xF80A0000
        svc #1
        snapshot 0
        step 2
        sub sp, #4
        set_state 0x1200, 0x50050000
        svc #2
        snapshot 0
        add sp, #4
        step 3
        set_fp fp_thread, 0x80400000
        set_state 0x1300, 0xA8030000
        svc #3
        snapshot 0
        step 4
        sub sp, #4
        set_fp fp_thread, 0x40800000
        set_state 0x1400, 0x900C0000
        svc #4
        snapshot 0
        add sp, #4
        step 5
        set_fp fp_thread, 0x20C00000
        set_state 0x1500, 0x60090000
        svc #5
        snapshot 0
        step 6
        set_fp fp_thread, 0x10400000
        set_state 0x1600, 0xC8060000
        svc #6
        snapshot 0
        step 7
        set_state 0x1700, 0x38000000
        svc #7
        b .

        @ r0 the tag; on the stack the caller's r0-r12 and lr.
        .thumb_func
snapshot_body:
        mrs r1, apsr
        mrs r2, control
        ldr r3, =record_at
        ldr r4, [r3]
        str r0, [r4], #4
        mov r5, sp
        movs r6, #14
1:      ldr r7, [r5], #4
        str r7, [r4], #4
        subs r6, #1
        bne 1b
        str r5, [r4], #4              @ the caller's SP
        str r1, [r4], #4
        str r2, [r4], #4
        vmrs r7, fpscr
        str r7, [r4], #4
        vstmia r4!, {s0-s31}
        str r4, [r3]
        msr control, r2
        msr APSR_nzcvqg, r1
        bx lr

        .thumb_func
        .global EntrySvc
EntrySvc:
        tst lr, #8                    @ EXC_RETURN bit 3 clear: taken in a handler
        beq svc_nested
        frame_at 0
        ldr r0, =step
        ldr r0, [r0]
        cmp r0, #7
        beq svc_fault
        cmp r0, #5
        bhs svc_pend
        cmp r0, #3
        blo svc_return
        set_fp fp_handler, 0x08000000
        frame_at AFTER_FP
svc_return:
        clobber 0x2000
        bx lr
svc_pend:
        ldr r0, =ICSR
        mov r1, #PENDSVSET
        str r1, [r0]                  @ of lower priority: it waits for the return
        clobber 0x2100
        bx lr
svc_nested:
        frame_at NESTED
        set_fp fp_nested, 0x01800000
        frame_at NESTED | AFTER_FP
        clobber 0x2200
        bx lr
svc_fault:
        .global fault_in_svc
fault_in_svc:
        udf #3

        .thumb_func
        .global EntryPendSV
EntryPendSV:
        frame_at CHAINED
        set_fp fp_handler, 0x02400000
        frame_at CHAINED | AFTER_FP
        ldr r0, =step
        ldr r0, [r0]
        cmp r0, #6
        bne pendsv_return
        push {r4-r11, lr}
        set_state 0x2600, 0x88010000
        svc #6                        @ SVCall's priority is above PendSV's: it preempts
        snapshot CHAINED
        pop {r4-r11, lr}
pendsv_return:
        clobber 0x2700
        bx lr

        .thumb_func
        .global EntryHardFault
EntryHardFault:
        frame_at NESTED
        b _exit

        @ Semihosting (BKPT 0xAB, r0 the call, r1 its block): open the
        @ console, ":tt" for writing; write the stack, then the record; exit.
        .thumb_func
        .global _exit
_exit:  movs r0, #0x01                @ SYS_OPEN
        ldr r1, =console_open
        bkpt 0xab
        ldr r1, =write_block
        str r0, [r1]
        ldr r2, =__stack_start
        str r2, [r1, #4]
        ldr r3, =__stack_end
        sub r3, r3, r2
        str r3, [r1, #8]
        movs r0, #0x05                @ SYS_WRITE
        bkpt 0xab
        ldr r1, =write_block
        ldr r2, =record
        str r2, [r1, #4]
        ldr r3, =record_end
        sub r3, r3, r2
        str r3, [r1, #8]
        movs r0, #0x05
        bkpt 0xab
        movs r0, #0x18                @ SYS_EXIT
        ldr r1, =0x20026              @ ADP_Stopped_ApplicationExit
        bkpt 0xab
        b .
        .ltorg

        .align 2
console_open:
        .word console_name, 4, 3      @ mode 4: "w"
console_name:
        .asciz ":tt"
        .align 2
        @ Distinct bit patterns for s0-s31: the thread's, a handler's and the
        @ nested handler's.
fp_thread:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word 0x3F800000 + \n * 0x10001
        .endr
fp_handler:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word 0xC0400000 + \n * 0x20003
        .endr
fp_nested:
        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        .word 0x41200000 + \n * 0x40005
        .endr

        .section .data
        .align 2
        .global record, record_end
step:   .space 4
record_at: .space 4
write_block: .space 12
        @ Frames of 32 words: steps 1 and 2 one each, 3, 4 and 7 two, 5
        @ three, 6 five; snapshots of 51: one after each of steps 1 to 6, and
        @ one in PendSV's handler in step 6.
record: .space 4 * (16 * 32 + 7 * 51)
record_end:
