/* The SIP stack's event loops wait for their next timer in whole
 * milliseconds, rounded down: a timer due in 0.7 ms gives a wait of 0 ms,
 * again and again until it is due, and a timer due in 999.7 ms wakes the
 * loop 0.7 ms early into the same spin.  Every loop of the stack (kelp's
 * main loop and the stack's own thread) takes that time from the stack's
 * timer expiry, which kelp takes here: the expiry itself is the stack's,
 * only the time to the next timer comes back rounded up, so that each wait
 * sleeps until its timer is due. */
#include <dlfcn.h>

#include <sofia-sip/su_time.h>
#include <sofia-sip/su_wait.h>

typedef int expire_fn(su_timer_queue_t *const, su_duration_t *, su_time_t);

extern "C" int su_timer_expire(su_timer_queue_t *const timers, su_duration_t *timeout,
			       su_time_t now)
{
	static expire_fn *real = (expire_fn *)dlsym(RTLD_NEXT, "su_timer_expire");
	su_duration_t asked = *timeout;
	int n = real(timers, timeout, now);
	/* What is left is due after `now`, so nothing more expires 1 ms
	 * earlier; seen from there the stack's whole milliseconds to the next
	 * timer are the time from `now` rounded up (1 ms more when the
	 * microseconds of the two times borrow). */
	su_time_t early = su_time_add(now, -1);
	su_duration_t up = asked;
	n += real(timers, &up, early);
	*timeout = up;
	return n;
}

/* The stack's timers walk lists that the network can lengthen (every
 * handle, every retransmission, every subscriber) and take in what waits
 * on their sockets between two steps.  Each request taken in that way can
 * add a handle to the list being walked, so under a steady stream of
 * requests a walk never ends; and it takes in packets only, never the
 * messages kelp's thread sends the stack (a handle to destroy, an answer),
 * which wait, with all they hold, until the stream stops.  A packet taken
 * in during a walk may also end the handle the walk goes to next.  The
 * walks run to their end without taking anything in; what waits meanwhile
 * is read by the loop right after, with the messages. */
extern "C" int su_root_yield(su_root_t *)
{
	return 0;
}
