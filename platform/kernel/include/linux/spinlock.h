/* Spin locks and interrupt masking of one processor. */
#ifndef KX_LINUX_SPINLOCK_H
#define KX_LINUX_SPINLOCK_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
/* A lock is only a flag, 0 when free, which is the value SPIN_LOCK_UNLOCKED gives. */
typedef struct {
	int kx_locked;
} spinlock_t;
#define SPIN_LOCK_UNLOCKED \
	{                  \
		0          \
	}
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED
void spin_lock_init(spinlock_t *l);
void spin_lock(spinlock_t *l);
void spin_unlock(spinlock_t *l);
int spin_trylock(spinlock_t *l);
int spin_is_locked(spinlock_t *l);
unsigned long kx_irq_save(void);
void kx_irq_restore(unsigned long flags);
void local_irq_disable(void);
void local_irq_enable(void);
int irqs_disabled(void);
/* flags receives the interrupt state from before the save, and local_irq_restore puts it back, so
   nested save and restore pairs unwind in reverse order. */
#define local_irq_save(flags)            \
	do {                             \
		(flags) = kx_irq_save(); \
	} while (0)
#define local_irq_restore(flags) kx_irq_restore(flags)
/* Interrupts are masked before the lock is taken and restored only after the unlock, so the lock
   is held only while interrupts are masked. */
#define spin_lock_irqsave(l, flags)      \
	do {                             \
		(flags) = kx_irq_save(); \
		spin_lock(l);            \
	} while (0)
#define spin_unlock_irqrestore(l, flags) \
	do {                             \
		spin_unlock(l);          \
		kx_irq_restore(flags);   \
	} while (0)
/* Unlike the irqsave pair, the unlock enables interrupts unconditionally, so this pair fits only
   where interrupts were on before. */
#define spin_lock_irq(l)             \
	do {                         \
		local_irq_disable(); \
		spin_lock(l);        \
	} while (0)
#define spin_unlock_irq(l)          \
	do {                        \
		spin_unlock(l);     \
		local_irq_enable(); \
	} while (0)
/* Bottom halves are not masked: the _bh forms take the lock alone. */
#define spin_lock_bh(l) spin_lock(l)
#define spin_unlock_bh(l) spin_unlock(l)
#ifdef __cplusplus
}
#endif
#endif
