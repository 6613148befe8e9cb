/* Wait queues.  A sleeper re-tests its condition after every wake-up;
 * the wait macros return like the kernel's: remaining jiffies, 0 on time
 * out, -ERESTARTSYS when a signal broke an interruptible sleep. */
#ifndef KX_LINUX_WAIT_H
#define KX_LINUX_WAIT_H
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/errno.h>
#ifdef __cplusplus
extern "C" {
#endif
/* A queue head holds its lock and the circular list of waiters. An empty list points at itself. */
typedef struct wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
} wait_queue_head_t;

/* One waiter's entry; task_list links it into a head's list. */
typedef struct wait_queue {
	unsigned int flags;
	void *kx_task;
	struct list_head task_list;
} wait_queue_t;

/* Both list links point at the head's own list, so a statically declared head starts empty without
   a call to init_waitqueue_head. */
#define WAIT_QUEUE_HEAD_INITIALIZER(name)                    \
	{                                                    \
		SPIN_LOCK_UNLOCKED,                          \
		{                                            \
			&(name).task_list, &(name).task_list \
		}                                            \
	}
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = WAIT_QUEUE_HEAD_INITIALIZER(name)
void init_waitqueue_head(wait_queue_head_t *q);
int waitqueue_active(wait_queue_head_t *q);
void wake_up(wait_queue_head_t *q);
void wake_up_all(wait_queue_head_t *q);
void wake_up_interruptible(wait_queue_head_t *q);
void wake_up_interruptible_all(wait_queue_head_t *q);

/* These three calls bracket one wait, as the macro below uses them: kx_wait_begin once before the
   first test, kx_wait_sleep for each sleep, and kx_wait_end once at the end on every path. */
void kx_wait_begin(wait_queue_head_t *q, wait_queue_t *w);
long kx_wait_sleep(wait_queue_head_t *q, wait_queue_t *w, long timeout, int interruptible);
void kx_wait_end(wait_queue_head_t *q, wait_queue_t *w);

/* The largest long, the same value as MAX_SCHEDULE_TIMEOUT. */
#define KX_WAIT_FOREVER ((long)(~0UL >> 1))
/* The condition is tested before every sleep, so a condition that is already true returns the full
   timeout without sleeping. Each sleep gets the time still left, and any result at or below zero
   ends the loop with that result. With timeout 100, and kx_wait_sleep returning 70 before the
   condition holds, the macro yields 70. */
#define kx_wait_event_common(wq, condition, timeout, intr)                                 \
	({                                                                                 \
		long kx_wq_ret = (timeout);                                                \
		wait_queue_t kx_wq_entry;                                                  \
		kx_wait_begin(&(wq), &kx_wq_entry);                                        \
		for (;;) {                                                                 \
			if (condition)                                                     \
				break;                                                     \
			kx_wq_ret = kx_wait_sleep(&(wq), &kx_wq_entry, kx_wq_ret, (intr)); \
			if (kx_wq_ret <= 0)                                                \
				break;                                                     \
		}                                                                          \
		kx_wait_end(&(wq), &kx_wq_entry);                                          \
		kx_wq_ret;                                                                 \
	})

/* The result is discarded; since the sleep is not interruptible, the loop ends only when the
   condition holds. */
#define wait_event(wq, condition)                                              \
	do {                                                                   \
		(void)kx_wait_event_common(wq, condition, KX_WAIT_FOREVER, 0); \
	} while (0)
#define wait_event_timeout(wq, condition, timeout) \
	kx_wait_event_common(wq, condition, (long)(timeout), 0)
/* Any non-negative result becomes 0, so callers see 0 once the condition holds and -ERESTARTSYS
   only when a signal broke the sleep. */
#define wait_event_interruptible(wq, condition)                                            \
	({                                                                                 \
		long kx_wqi_ret = kx_wait_event_common(wq, condition, KX_WAIT_FOREVER, 1); \
		(int)(kx_wqi_ret < 0 ? kx_wqi_ret : 0);                                    \
	})
/* The value is a long of remaining jiffies: 0 on time out, or negative when a signal broke the
   sleep. */
#define wait_event_interruptible_timeout(wq, condition, timeout) \
	kx_wait_event_common(wq, condition, (long)(timeout), 1)

void sleep_on(wait_queue_head_t *q);
long sleep_on_timeout(wait_queue_head_t *q, long timeout);
void interruptible_sleep_on(wait_queue_head_t *q);
long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout);
#ifdef __cplusplus
}
#endif
#endif
