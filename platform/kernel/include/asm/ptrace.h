/*
 * Register-set type: a plain array of 32 unsigned longs, no named registers.
 */
#ifndef KX_ASM_PTRACE_H
#define KX_ASM_PTRACE_H
struct pt_regs {
	unsigned long regs[32];
};
#endif
