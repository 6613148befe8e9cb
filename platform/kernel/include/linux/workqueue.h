/* Work queues in their 2.6.16 form: INIT_WORK(work, func, data). */
#ifndef KX_LINUX_WORKQUEUE_H
#define KX_LINUX_WORKQUEUE_H
#include <linux/types.h>
#include <linux/list.h>
#include <linux/timer.h>
#ifdef __cplusplus
extern "C" {
#endif
struct workqueue_struct;
struct work_struct {
	unsigned long pending;
	struct list_head entry;
	void (*func)(void *);
	void *data;
	void *wq_data;
	struct timer_list timer;
	void *kx_owner; /* module that queued it */
};
#define DECLARE_WORK(n, f, d)                                                  \
	struct work_struct n = {0,    {&(n).entry, &(n).entry},      (f), (d), \
				NULL, TIMER_INITIALIZER(NULL, 0, 0), NULL}
void kx_init_work(struct work_struct *work, void (*func)(void *), void *data);
#define INIT_WORK(work, func, data) kx_init_work((work), (func), (data))
#define PREPARE_WORK(work, f, d)    \
	do {                        \
		(work)->func = (f); \
		(work)->data = (d); \
	} while (0)

/* The shared queue ("events"). */
int schedule_work(struct work_struct *work);
int schedule_delayed_work(struct work_struct *work, unsigned long delay);
void flush_scheduled_work(void);
/* Stops the timer of a delayed work; 1 when it was pending.  A work that
 * already left its timer is not stopped (as in 2.6.16). */
int cancel_delayed_work(struct work_struct *work);

struct workqueue_struct *create_workqueue(const char *name);
struct workqueue_struct *create_singlethread_workqueue(const char *name);
void destroy_workqueue(struct workqueue_struct *wq);
int queue_work(struct workqueue_struct *wq, struct work_struct *work);
int queue_delayed_work(struct workqueue_struct *wq, struct work_struct *work, unsigned long delay);
void flush_workqueue(struct workqueue_struct *wq);
#ifdef __cplusplus
}
#endif
#endif
