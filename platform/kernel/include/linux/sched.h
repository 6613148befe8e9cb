/* Tasks, sleeping and signals of the simulated kernel. */
#ifndef KX_LINUX_SCHED_H
#define KX_LINUX_SCHED_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/wait.h>
#ifdef __cplusplus
extern "C" {
#endif
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define MAX_SCHEDULE_TIMEOUT ((long)(~0UL >> 1))

struct task_struct {
	long state;
	int pid;
	char comm[16];
};
struct task_struct *kx_current(void);
#ifndef __cplusplus
#define current kx_current()
#endif
#define set_current_state(s) (kx_current()->state = (s))
#define set_task_state(t, s) ((t)->state = (s))
void schedule(void);
/* Sleeps in the state set before; returns the jiffies left (0: time out). */
long schedule_timeout(long timeout);
int cond_resched(void);
void yield(void);
int signal_pending(struct task_struct *t);
int in_interrupt(void);
int in_irq(void);
#ifdef __cplusplus
}
#endif
#endif
