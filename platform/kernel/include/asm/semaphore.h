/* Counting semaphores (the sleeping lock of 2.6.16 drivers). */
#ifndef KX_ASM_SEMAPHORE_H
#define KX_ASM_SEMAPHORE_H
#include <linux/types.h>
#include <linux/list.h>
#ifdef __cplusplus
extern "C" {
#endif
struct semaphore {
	int count;
	struct list_head wait_list;
	void *kx_holder; /* last task that took it, for deadlock reports */
	int kx_max;      /* count when nobody holds it: an up() beyond is a BUG */
};
#define KX_SEM_INIT(name, n)                                                         \
	{                                                                            \
		(n), {&(name).wait_list, &(name).wait_list}, NULL, (n) > 1 ? (n) : 1 \
	}
#define DECLARE_MUTEX(name) struct semaphore name = KX_SEM_INIT(name, 1)
#define DECLARE_MUTEX_LOCKED(name) struct semaphore name = KX_SEM_INIT(name, 0)
void sema_init(struct semaphore *sem, int val);
#define init_MUTEX(sem) sema_init(sem, 1)
#define init_MUTEX_LOCKED(sem) sema_init(sem, 0)
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
/* 0 when taken, 1 when it was not free. */
int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
#ifdef __cplusplus
}
#endif
#endif
