/* Kernel timers: run in interrupt context when virtual time reaches them. */
#ifndef KX_LINUX_TIMER_H
#define KX_LINUX_TIMER_H
#include <linux/types.h>
#include <linux/list.h>
#include <linux/jiffies.h>
#ifdef __cplusplus
extern "C" {
#endif
/* expires is an absolute jiffies count; at expiry function is called with data as its only
   argument. */
struct timer_list {
	struct list_head entry;
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	void *kx_event; /* the scheduler's record while pending */
};
/* The static initializer leaves the entry links and kx_event null, so a timer defined this way
   holds no scheduler record. */
#define TIMER_INITIALIZER(fn, exp, d)                \
	{                                            \
		{NULL, NULL}, (exp), (fn), (d), NULL \
	}
#define DEFINE_TIMER(name, fn, exp, d) struct timer_list name = TIMER_INITIALIZER(fn, exp, d)
void init_timer(struct timer_list *t);
void setup_timer(struct timer_list *t, void (*fn)(unsigned long), unsigned long data);
void add_timer(struct timer_list *t);
/* mod_timer and the del calls return an int, as in the kernel, where it tells whether the timer
   was pending. */
int mod_timer(struct timer_list *t, unsigned long expires);
int del_timer(struct timer_list *t);
int del_timer_sync(struct timer_list *t);
int timer_pending(const struct timer_list *t);
#ifdef __cplusplus
}
#endif
#endif
