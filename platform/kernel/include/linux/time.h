/*
 * Declares conversions between jiffies and timeval or timespec, and the wall clock. In C it
 * defines both structs itself with long fields; in C++ it takes them from the host headers.
 */
#ifndef KX_LINUX_TIME_H
#define KX_LINUX_TIME_H
#include <linux/types.h>
#include <linux/jiffies.h>
#ifdef __cplusplus
#include <sys/time.h>
#include <time.h>
extern "C" {
#else
struct timeval {
	long tv_sec;
	long tv_usec;
};
struct timespec {
	long tv_sec;
	long tv_nsec;
};
#endif
void jiffies_to_timeval(unsigned long j, struct timeval *tv);
void jiffies_to_timespec(unsigned long j, struct timespec *ts);
unsigned long timeval_to_jiffies(const struct timeval *tv);
/* Wall clock of the simulated router: boot time plus virtual uptime. */
void do_gettimeofday(struct timeval *tv);
unsigned long get_seconds(void);
#ifdef __cplusplus
}
#endif
#endif
