/* Interrupt lines: handlers of 2.6.16 with struct pt_regs, shared lines. */
#ifndef KX_LINUX_INTERRUPT_H
#define KX_LINUX_INTERRUPT_H
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/sched.h>
#ifdef __cplusplus
extern "C" {
#endif
struct pt_regs;
/* Handlers return IRQ_HANDLED when they serviced their device and IRQ_NONE otherwise; IRQ_RETVAL
   maps any nonzero value to 1. */
typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_RETVAL(x) ((x) != 0)
#ifndef SA_INTERRUPT
#define SA_INTERRUPT 0x20000000ul
#endif
#define SA_SAMPLE_RANDOM 0x10000000ul
#define SA_SHIRQ 0x04000000ul
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id, struct pt_regs *regs);
/* dev_id is handed back to the handler on each call and, on SA_SHIRQ lines, tells free_irq which
   registration to remove. */
int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
		unsigned long flags, const char *devname, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
#ifdef __cplusplus
}
#endif
#endif
