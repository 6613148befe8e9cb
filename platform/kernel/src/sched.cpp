/* Tasks, virtual time, timers, work queues, wait queues, semaphores,
 * spin locks and delays.
 *
 * One task holds the processor at a time (it holds g_big and is g_cur).
 * A task gives it up only by sleeping, yielding or leaving the kernel;
 * when no task is runnable the sleeper that found this out fires the next
 * event of the time line (timer, model event, sleep time-out) in interrupt
 * context, which is how virtual time moves. */
#include "kx_internal.h"

#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <asm/semaphore.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern "C" {
// Kept equal to g_jiffies_start plus g_now by kx_set_time, so one jiffy is one millisecond of
// virtual time and the counter wraps at 32 bits.
volatile u32 jiffies;
}

std::mutex g_big;
kx_task *g_cur;
bool g_booted;
// Virtual time in milliseconds. It only moves forward.
uint64_t g_now;
uint32_t g_jiffies_start;
// The single interrupt-mask flag, set by local_irq_disable and kx_irq_save.
int g_irq_off;
// g_hardirq and g_softirq mark interrupt context. g_atomic counts the spin locks held.
int g_hardirq;
int g_softirq;
int g_atomic;

static std::deque<kx_task *> g_readyq;
static std::condition_variable g_idle_cv;
static thread_local kx_task *t_task;
// How deep this host thread is in nested kx_call entries. Only the outermost entry and exit do any
// work.
static thread_local int t_depth;
static uint64_t g_ns; /* busy-wait time below one jiffy */
// When set above zero by kx_signal, the nth later signal check of a process task marks a signal
// pending.
static int g_sig_countdown;
static int g_pid_seq;
static bool g_preempt; /* kx_preempt: wake-ups and unlocks are preemption points */

struct kx_event {
	uint64_t id;
	uint64_t due;
	std::function<void()> fn;
	kx_mod *owner;
	const char *kind;
	const void *key;
};
// Ordered by (due, id). Events due at the same time fire in the order they were added, since ids
// only grow.
static std::map<std::pair<uint64_t, uint64_t>, kx_event> g_events;
// Maps an id to its due time, so kx_event_del can find the key without a scan.
static std::map<uint64_t, uint64_t> g_event_due;
static uint64_t g_event_seq;
// Above zero while an event handler runs, so kx_run_due_timers does not fire events from inside
// one.
static int g_firing;

static void kx_set_time(uint64_t ms)
{
	// An earlier time is ignored, so firing a late event never moves time backwards. jiffies is
	// refreshed either way.
	if (ms > g_now)
		g_now = ms;
	jiffies = (u32)(g_jiffies_start + g_now);
}

uint64_t kx_event_add(uint64_t due, std::function<void()> fn, kx_mod *owner, const char *kind,
		      const void *key)
{
	// Ids start at 1, so 0 is never a valid id. kx_sleep relies on that for "no time-out event".
	uint64_t id = ++g_event_seq;
	g_events[{due, id}] = kx_event{id, due, std::move(fn), owner, kind, key};
	g_event_due[id] = due;
	return id;
}

bool kx_event_del(uint64_t id)
{
	auto it = g_event_due.find(id);
	if (it == g_event_due.end())
		return false;
	g_events.erase({it->second, id});
	g_event_due.erase(it);
	return true;
}

void kx_events_purge(kx_mod *owner)
{
	for (auto it = g_events.begin(); it != g_events.end();) {
		// Events with a null owner are never purged. Sleep time-outs and model events are added
		// that way.
		if (it->second.owner == owner && owner) {
			if (it->second.kind && std::string(it->second.kind) == "timer") {
				auto *t = (struct timer_list *)it->second.key;
				// The timer is marked idle, so timer_pending is false afterwards and a later
				// del_timer does nothing to it.
				t->kx_event = nullptr;
			}
			g_event_due.erase(it->second.id);
			it = g_events.erase(it);
		} else {
			++it;
		}
	}
}

static bool kx_is_timer(const kx_event &e)
{
	return e.kind && e.kind[0] == 't' && std::string(e.kind) == "timer";
}

/* Runs the first event of the time line due by `limit`; false when there
 * is none.  Kernel timers wait while a handler runs or interrupts are
 * masked; the devices' own events and sleep time-outs do not. */
static bool kx_fire_next(uint64_t limit)
{
	// Timers may run only outside handlers and with interrupts unmasked. Sleep time-outs and model
	// events run regardless.
	bool timers_ok = !g_hardirq && !g_softirq && !g_irq_off;
	auto it = g_events.begin();
	// While timers are held back, leading timer events are skipped, so a later non-timer event due
	// by limit still fires.
	while (it != g_events.end() && it->second.due <= limit && !timers_ok &&
	       kx_is_timer(it->second))
		++it;
	if (it == g_events.end() || it->second.due > limit)
		return false;
	// The event is moved out and erased before it runs, because its function may add or delete
	// events.
	kx_event ev = std::move(it->second);
	g_events.erase(it);
	g_event_due.erase(ev.id);
	kx_set_time(ev.due);
	// The function runs in soft-interrupt context, so sleeping calls inside it are reported.
	g_softirq++;
	g_firing++;
	bool timer = kx_is_timer(ev);
	void (*tfn)(unsigned long) =
		timer ? ((const struct timer_list *)ev.key)->function : nullptr;
	int atomic = g_atomic, irq_off = g_irq_off; /* a busy wait under a lock fires it too */
	{
		kx_mod_guard g(ev.owner);
		ev.fn();
	}
	/* blamed on the timer itself, not on whatever runs next */
	if (timer && (g_atomic != atomic || g_irq_off != irq_off)) {
		kx_report("BUG: timer %p (function %p, %s) returned with %s", ev.key, (void *)tfn,
			  ev.owner ? ev.owner->name.c_str() : "kernel",
			  g_atomic != atomic ? "a spin lock held" : "interrupts disabled");
		// The lock and mask levels from before the timer are restored, so the leak is not reported
		// again as later code's fault.
		g_atomic = atomic;
		g_irq_off = irq_off;
	}
	g_firing--;
	g_softirq--;
	// Interrupts raised by the event are delivered once it has finished.
	kx_irq_deliver();
	return true;
}

/* Timers held back by a handler or by masked interrupts run when that ends,
 * as the kernel runs them on leaving the interrupt. */
void kx_run_due_timers()
{
	if (g_firing || g_hardirq || g_softirq || g_irq_off)
		return;
	// The limit is the current time, so only overdue events run and the clock does not move.
	while (kx_fire_next(g_now))
		;
}

void kx_time_advance(uint64_t ms)
{
	uint64_t target = g_now + ms;
	// Every event due up to the target fires in order. Then the clock is set to the target even if
	// no event was due there.
	while (kx_fire_next(target))
		;
	kx_set_time(target);
}

kx_task *kx_self()
{
	return t_task;
}

void kx_ready(kx_task *t)
{
	// Only a blocked task is queued, so waking a task twice queues it once.
	if (t->state != KX_T_BLOCKED)
		return;
	t->state = KX_T_READY;
	// A reason set first by kx_wake_task, such as a time-out, is kept.
	if (t->wake == KX_W_NONE)
		t->wake = KX_W_WOKEN;
	g_readyq.push_back(t);
}

static void kx_wake_task(kx_task *t, kx_wake why)
{
	if (t->state != KX_T_BLOCKED)
		return;
	t->wake = why;
	kx_ready(t);
}

static std::vector<kx_task *> g_hosts; /* process tasks inside a call */

/* Nothing is runnable: move the time line on by one event, or wait for a
 * call from another host thread.  Nothing at all: a deadlock. */
static void kx_idle_step(kx_task *me)
{
	// Any event at all fires, however far ahead, which jumps virtual time to it.
	if (kx_fire_next(UINT64_MAX))
		return;
	// waitfor releases g_big while it waits, so another host thread can enter. kx_enter notifies
	// g_idle_cv after queueing itself.
	if (g_idle_cv.wait_for(*me->lock, std::chrono::seconds(3),
			       [] { return !g_readyq.empty(); }))
		return;
	fprintf(stderr, "kx: deadlock: task %s sleeps and nothing can wake it\n", me->name.c_str());
	fflush(stderr);
	abort();
}

// The caller must already have set its own state, blocked or ready and queued. This hands the
// processor to the head of the ready queue, which may be the caller itself.
void kx_block(kx_task *me)
{
	for (;;) {
		if (!g_readyq.empty()) {
			kx_task *next = g_readyq.front();
			g_readyq.pop_front();
			next->state = KX_T_RUNNING;
			g_cur = next;
			// If the head is the caller, it simply keeps running. Otherwise the next task is
			// signalled, and the caller waits on its own condition until it is made current again.
			if (next != me) {
				next->cv.notify_one();
				me->cv.wait(*me->lock, [me] { return g_cur == me; });
			}
			return;
		}
		kx_idle_step(me);
	}
}

static int kx_signal_check(kx_task *me)
{
	// Worker tasks never see signals.
	if (me->worker)
		return 0;
	if (me->sigpending)
		return 1;
	// After kx_signal(2), the first check lowers the countdown to 1 and returns 0. The second
	// reaches 0, marks a signal pending and returns 1.
	if (g_sig_countdown > 0 && --g_sig_countdown == 0) {
		me->sigpending = true;
		return 1;
	}
	return 0;
}

/* What a kernel with sleep-inside-atomic debugging reports for every call
 * that may sleep, whether or not this one would have had to wait. */
bool kx_might_sleep(const char *what)
{
	if (g_hardirq || g_softirq) {
		kx_report("BUG: sleeping function %s called in interrupt context", what);
		return false;
	}
	if (g_atomic || g_irq_off) {
		kx_report("BUG: sleeping function %s called from invalid context (%s)", what,
			  g_atomic ? "spin lock held" : "interrupts disabled");
		return false;
	}
	return true;
}

// Stricter than kx_might_sleep: this also requires a task to sleep in. Callers skip the actual
// wait when it returns false.
bool kx_can_sleep(const char *what)
{
	if (g_hardirq || g_softirq) {
		kx_report("BUG: %s called in interrupt context", what);
		return false;
	}
	if (g_atomic || g_irq_off) {
		kx_report("BUG: scheduling while atomic: %s", what);
		return false;
	}
	if (!t_task) {
		kx_report("BUG: %s outside a task", what);
		return false;
	}
	return true;
}

kx_wake kx_sleep(kx_task *me, long timeout, bool interruptible)
{
	// A pending signal ends an interruptible sleep before it blocks. A timeout of zero or less
	// returns at once as a time-out.
	if (interruptible && kx_signal_check(me))
		return KX_W_SIGNAL;
	if (timeout <= 0)
		return KX_W_TIMEOUT;
	me->state = KX_T_BLOCKED;
	me->wake = KX_W_NONE;
	me->interruptible = interruptible;
	// A finite sleep arms an ownerless time-out event that wakes the task with KX_W_TIMEOUT.
	if (timeout != KX_WAIT_FOREVER)
		me->timeout_event = kx_event_add(
			g_now + (uint64_t)timeout, [me] { kx_wake_task(me, KX_W_TIMEOUT); },
			nullptr, "timeout", me);
	kx_block(me);
	// A wake-up by any other cause leaves the time-out pending, so it is deleted here. If it has
	// already fired, kx_event_del just returns false.
	if (me->timeout_event) {
		kx_event_del(me->timeout_event);
		me->timeout_event = 0;
	}
	return me->wake;
}

/* ---- entering and leaving the kernel ---- */

static void kx_enter(const char *name)
{
	// Nested entries on the same thread only bump the depth.
	if (t_depth++ > 0)
		return;
	kx_task *t = new kx_task;
	t->name = name;
	t->ts.pid = ++g_pid_seq;
	snprintf(t->ts.comm, sizeof(t->ts.comm), "%s", name);
	// Locking g_big blocks this host thread until the current task waits or leaves, since those
	// waits release the mutex.
	t->lock = new std::unique_lock<std::mutex>(g_big);
	t_task = t;
	g_hosts.push_back(t);
	// With no task running, the new call takes the processor at once. Otherwise it queues, wakes
	// any idle sleeper, and waits its turn.
	if (g_cur == nullptr) {
		g_cur = t;
		t->state = KX_T_RUNNING;
	} else {
		t->state = KX_T_READY;
		g_readyq.push_back(t);
		g_idle_cv.notify_all();
		t->cv.wait(*t->lock, [t] { return g_cur == t; });
	}
}

/* A call that goes back to user space (or the host) with a spin lock held
 * or interrupts masked would leave the processor atomic for ever. */
static void kx_user_return_check(const char *what)
{
	if (!g_atomic && !g_irq_off)
		return;
	kx_report("BUG: returning to user space from %s with %s", what,
		  g_atomic ? "a spin lock held" : "interrupts disabled");
	/* let the rest of the run go on: the lock stays marked taken */
	g_atomic = 0;
	g_irq_off = 0;
}

static void kx_leave()
{
	/* the depth stays 1 while this call still drives the time line: an
	 * event fired below may enter the kernel again on this thread */
	if (t_depth > 1) {
		// An inner exit only lowers the depth. The task goes on.
		t_depth--;
		return;
	}
	kx_task *t = t_task;
	kx_user_return_check(t->name.c_str());
	/* Return to user space only when nothing else wants to run; other
	 * calls that are only waiting to return do not count, or two of them
	 * would hand the processor to each other for ever. */
	t->leaving = true;
	// Repeats until no task other than ones also leaving is ready, and no other host call is
	// blocked and needing the time line to move.
	for (;;) {
		bool work = false;
		for (kx_task *r : g_readyq)
			work = work || !r->leaving;
		// Other work is ready, so this task queues behind it and checks again when it runs.
		if (work) {
			t->state = KX_T_READY;
			g_readyq.push_back(t);
			kx_block(t);
			continue;
		}
		/* another call sleeping in the kernel needs the time line */
		bool sleeping = false;
		for (kx_task *h : g_hosts)
			sleeping = sleeping || (h != t && h->state == KX_T_BLOCKED);
		if (!sleeping)
			break;
		// Another call is asleep, so the time line is moved on by one event before returning.
		kx_idle_step(t);
	}
	for (size_t i = 0; i < g_hosts.size(); i++)
		if (g_hosts[i] == t)
			g_hosts.erase(g_hosts.begin() + (long)i);
	// The processor goes to the next ready task, or to nobody. Then the mutex is released and this
	// call's task is deleted.
	if (!g_readyq.empty()) {
		kx_task *next = g_readyq.front();
		g_readyq.pop_front();
		next->state = KX_T_RUNNING;
		g_cur = next;
		next->cv.notify_one();
	} else {
		g_cur = nullptr;
	}
	t_depth = 0;
	t_task = nullptr;
	t->lock->unlock();
	delete t->lock;
	delete t;
}

kx_call::kx_call(const char *name)
{
	kx_enter(name);
}

kx_call::~kx_call()
{
	kx_leave();
}

/* ---- work queues ---- */

struct workqueue_struct {
	std::string name;
	kx_task *task = nullptr;
	std::thread thr;
	std::deque<struct work_struct *> list;
	// queued and done count works added and finished. flush_workqueue waits for done to reach a
	// snapshot of queued.
	uint64_t queued = 0, done = 0;
	bool stop = false;
	wait_queue_head_t flushq;
	// Read by kx_sched_forget_range and kx_work_running_for while the work's function runs.
	uintptr_t running = 0; /* the work being run */
	kx_mod *running_owner = nullptr;
};

static std::vector<workqueue_struct *> g_wqs;
static workqueue_struct *g_events_wq;

static void kx_worker(workqueue_struct *wq)
{
	kx_task *me = wq->task;
	std::unique_lock<std::mutex> lk(g_big);
	// lk is a local on this thread. The task's lock pointer is cleared before the thread returns.
	me->lock = &lk;
	t_task = me;
	t_depth = 1;
	// A new worker thread waits here until kx_block first makes its task current.
	me->cv.wait(lk, [me] { return g_cur == me; });
	for (;;) {
		if (wq->stop)
			break;
		// With nothing queued, the worker sleeps until kx_wq_insert wakes it. The stop flag is
		// checked before each item.
		if (wq->list.empty()) {
			me->state = KX_T_BLOCKED;
			me->wake = KX_W_NONE;
			kx_block(me);
			continue;
		}
		struct work_struct *w = wq->list.front();
		wq->list.pop_front();
		kx_res_del("work", (uintptr_t)w, 0);
		// pending is cleared before the call, so the work may queue itself again from its own
		// function.
		w->pending = 0;
		wq->running = (uintptr_t)w;
		wq->running_owner = (kx_mod *)w->kx_owner;
		{
			kx_mod_guard g((kx_mod *)w->kx_owner);
			w->func(w->data);
		}
		wq->running = 0;
		wq->running_owner = nullptr;
		if (g_atomic || g_irq_off)
			kx_report("BUG: work %p returned atomic", (void *)w);
		// Flushers are woken after each work, and each checks done against its own target.
		wq->done++;
		wake_up(&wq->flushq);
	}
	// When stopped, the worker hands the processor on as kx_leave does, before its thread ends.
	if (!g_readyq.empty()) {
		kx_task *next = g_readyq.front();
		g_readyq.pop_front();
		next->state = KX_T_RUNNING;
		g_cur = next;
		next->cv.notify_one();
	} else {
		g_cur = nullptr;
	}
	t_task = nullptr;
	t_depth = 0;
	me->lock = nullptr;
}

static workqueue_struct *kx_wq_create(const char *name)
{
	auto *wq = new workqueue_struct;
	wq->name = name ? name : "wq";
	wq->task = new kx_task;
	wq->task->name = wq->name;
	wq->task->worker = true;
	// The worker starts blocked, so its thread waits until work is queued or the queue is
	// destroyed.
	wq->task->state = KX_T_BLOCKED;
	wq->task->ts.pid = ++g_pid_seq;
	snprintf(wq->task->ts.comm, sizeof(wq->task->ts.comm), "%s/0", wq->name.c_str());
	init_waitqueue_head(&wq->flushq);
	wq->thr = std::thread(kx_worker, wq);
	g_wqs.push_back(wq);
	return wq;
}

/* Called with the processor held by `me` (a process task). */
static void kx_wq_destroy(workqueue_struct *wq)
{
	// Must be called from a process task holding the processor. The worker is made ready, and this
	// task queues behind it so the worker can see stop and exit before the join.
	kx_task *me = t_task;
	wq->stop = true;
	wq->task->wake = KX_W_WOKEN;
	if (wq->task->state == KX_T_BLOCKED)
		kx_ready(wq->task);
	me->state = KX_T_READY;
	g_readyq.push_back(me);
	kx_block(me);
	wq->thr.join();
	// Works still queued, which is possible when kx_sched_halt_workers runs without a flush, are
	// dropped and made pending-free without running.
	for (auto *w : wq->list) {
		kx_res_del("work", (uintptr_t)w, 0);
		w->pending = 0;
	}
	for (size_t i = 0; i < g_wqs.size(); i++)
		if (g_wqs[i] == wq)
			g_wqs.erase(g_wqs.begin() + (long)i);
	delete wq->task;
	delete wq;
}

static void kx_wq_insert(workqueue_struct *wq, struct work_struct *w)
{
	w->wq_data = wq;
	// The work is charged to the current module, so kx_work_purge can drop it with that module.
	w->kx_owner = g_cur_mod;
	wq->list.push_back(w);
	wq->queued++;
	char desc[96];
	snprintf(desc, sizeof(desc), "work %p on %s", (void *)w, wq->name.c_str());
	kx_res_add("work", (uintptr_t)w, 0, desc);
	kx_wake_task(wq->task, KX_W_WOKEN);
}

void kx_work_purge(kx_mod *owner)
{
	for (auto *wq : g_wqs)
		for (auto it = wq->list.begin(); it != wq->list.end();) {
			if ((*it)->kx_owner == owner) {
				(*it)->pending = 0;
				it = wq->list.erase(it);
				// done is raised for each dropped work, so a flush that counted it among its
				// target still completes.
				wq->done++;
			} else {
				++it;
			}
		}
}

extern "C" {

void kx_init_work(struct work_struct *work, void (*func)(void *), void *data)
{
	work->pending = 0;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
	work->data = data;
	work->wq_data = NULL;
	init_timer(&work->timer);
	work->kx_owner = NULL;
}

int queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	// Queueing a work that is already pending does nothing and returns 0.
	if (!wq || work->pending)
		return 0;
	work->pending = 1;
	kx_wq_insert(wq, work);
	return 1;
}

static void kx_delayed_work_timer(unsigned long data)
{
	auto *w = (struct work_struct *)data;
	kx_wq_insert((workqueue_struct *)w->wq_data, w);
}

int queue_delayed_work(struct workqueue_struct *wq, struct work_struct *work, unsigned long delay)
{
	if (!wq || work->pending)
		return 0;
	work->pending = 1;
	// A delay of zero queues the work at once. Otherwise the work's own timer inserts it later,
	// and pending stays set meanwhile, so a second queueing is refused.
	if (delay == 0) {
		kx_wq_insert(wq, work);
		return 1;
	}
	work->wq_data = wq;
	work->timer.function = kx_delayed_work_timer;
	work->timer.data = (unsigned long)work;
	work->timer.expires = jiffies + delay;
	add_timer(&work->timer);
	return 1;
}

int schedule_work(struct work_struct *work)
{
	return queue_work(g_events_wq, work);
}

int schedule_delayed_work(struct work_struct *work, unsigned long delay)
{
	return queue_delayed_work(g_events_wq, work, delay);
}

int cancel_delayed_work(struct work_struct *work)
{
	// pending is cleared only if the timer was still armed. A work already moved to the list
	// returns 0 and still runs.
	int ret = del_timer_sync(&work->timer);
	if (ret)
		work->pending = 0;
	return ret;
}

void flush_workqueue(struct workqueue_struct *wq)
{
	if (!wq)
		return;
	// A flush from the queue's own worker would wait on itself, so it is reported and refused.
	if (t_task == wq->task) {
		kx_report("BUG: flush of %s from its own work", wq->name.c_str());
		return;
	}
	if (!kx_can_sleep("flush_workqueue"))
		return;
	// Only works queued before the flush are waited for. Later ones do not extend the wait.
	uint64_t target = wq->queued;
	wait_event(wq->flushq, wq->done >= target);
}

void flush_scheduled_work(void)
{
	flush_workqueue(g_events_wq);
}

struct workqueue_struct *create_workqueue(const char *name)
{
	return kx_wq_create(name);
}

struct workqueue_struct *create_singlethread_workqueue(const char *name)
{
	return kx_wq_create(name);
}

void destroy_workqueue(struct workqueue_struct *wq)
{
	// The shared "events" queue is never destroyed here.
	if (!wq || wq == g_events_wq)
		return;
	if (!kx_can_sleep("destroy_workqueue"))
		return;
	flush_workqueue(wq);
	kx_wq_destroy(wq);
}

/* ---- timers ---- */

void init_timer(struct timer_list *t)
{
	t->entry.next = NULL;
	t->entry.prev = NULL;
	t->kx_event = NULL;
}

void setup_timer(struct timer_list *t, void (*fn)(unsigned long), unsigned long data)
{
	init_timer(t);
	t->function = fn;
	t->data = data;
}

static void kx_timer_arm(struct timer_list *t)
{
	// The difference is taken as signed 32 bits, so wraparound is handled. With jiffies 1000,
	// expires 1005 is due 5 ms from now, and expires 990 or 1000 is due 1 ms from now.
	s32 delta = (s32)((u32)t->expires - jiffies);
	uint64_t due = g_now + (uint64_t)(delta > 0 ? delta : 1);
	uint64_t id = kx_event_add(
		due,
		[t] {
			// The timer is marked idle before its function runs, so the handler may add it again.
			t->kx_event = NULL;
			kx_res_del("timer", (uintptr_t)t, 0);
			t->function(t->data);
		},
		g_cur_mod, "timer", t);
	t->kx_event = (void *)(uintptr_t)id;
	char desc[64];
	snprintf(desc, sizeof(desc), "timer %p", (void *)t);
	kx_res_add("timer", (uintptr_t)t, 0, desc);
}

void add_timer(struct timer_list *t)
{
	// Adding a timer that is already pending is reported and ignored. mod_timer is the way to
	// re-arm.
	if (t->kx_event) {
		kx_report("BUG: add_timer of a pending timer %p", (void *)t);
		return;
	}
	if (!t->function) {
		kx_report("BUG: add_timer without a function");
		return;
	}
	kx_timer_arm(t);
}

int del_timer(struct timer_list *t)
{
	if (!t->kx_event)
		return 0;
	kx_event_del((uint64_t)(uintptr_t)t->kx_event);
	t->kx_event = NULL;
	kx_res_del("timer", (uintptr_t)t, 0);
	return 1;
}

int del_timer_sync(struct timer_list *t)
{
	return del_timer(t);
}

// Returns whether the timer was pending. The timer is re-armed whenever it has a function, pending
// or not.
int mod_timer(struct timer_list *t, unsigned long expires)
{
	int was = del_timer(t);
	t->expires = expires;
	if (t->function)
		kx_timer_arm(t);
	return was;
}

int timer_pending(const struct timer_list *t)
{
	return t->kx_event != NULL;
}

/* ---- time ---- */

unsigned long msecs_to_jiffies(unsigned int ms)
{
	// One jiffy is one millisecond here, so the conversions in both directions return the same
	// number.
	return ms;
}

unsigned int jiffies_to_msecs(unsigned long j)
{
	return (unsigned int)j;
}

unsigned long usecs_to_jiffies(unsigned int us)
{
	// Rounds up: 1500 µs gives 2 jiffies and 1 µs gives 1.
	return (us + 999) / 1000;
}

void jiffies_to_timeval(unsigned long j, struct timeval *tv)
{
	// 2500 jiffies give 2 s and 500000 µs.
	u64 nsec = (u64)j * 1000000ull;
	tv->tv_sec = (long)(nsec / 1000000000ull);
	tv->tv_usec = (long)((nsec % 1000000000ull) / 1000);
}

void jiffies_to_timespec(unsigned long j, struct timespec *ts)
{
	u64 nsec = (u64)j * 1000000ull;
	ts->tv_sec = (long)(nsec / 1000000000ull);
	ts->tv_nsec = (long)(nsec % 1000000000ull);
}

unsigned long timeval_to_jiffies(const struct timeval *tv)
{
	return (unsigned long)tv->tv_sec * HZ + (unsigned long)(tv->tv_usec + 999) / 1000;
}

/* The simulated router boots at 2000-01-01 00:00:00 UTC. */
static const long kx_boot_epoch = 946684800L;

void do_gettimeofday(struct timeval *tv)
{
	tv->tv_sec = kx_boot_epoch + (long)(g_now / 1000);
	// The sub-millisecond remainder of busy waits adds to the microseconds.
	tv->tv_usec = (long)((g_now % 1000) * 1000 + g_ns / 1000);
}

unsigned long get_seconds(void)
{
	return (unsigned long)(kx_boot_epoch + (long)(g_now / 1000));
}

/* ---- delays ---- */

static void kx_busy_ns(uint64_t ns)
{
	// Sub-millisecond busy time accumulates. Two udelay(700) calls leave 700000 ns, then reach
	// 1400000 ns, which advances 1 ms and keeps 400000 ns.
	g_ns += ns;
	uint64_t ms = g_ns / 1000000u;
	g_ns %= 1000000u;
	if (ms)
		kx_time_advance(ms);
}

void mdelay(unsigned long ms)
{
	// A busy wait: it moves virtual time and fires due events even in atomic context, where
	// kx_fire_next holds timers back.
	kx_time_advance(ms);
}

void udelay(unsigned long us)
{
	kx_busy_ns((uint64_t)us * 1000u);
}

void ndelay(unsigned long ns)
{
	kx_busy_ns(ns);
}

void msleep(unsigned int ms)
{
	// Where sleeping is not allowed, the call is reported and the time passes as a busy wait
	// instead.
	if (!kx_can_sleep("msleep")) {
		kx_time_advance(ms);
		return;
	}
	uint64_t end = g_now + ms;
	// Sleeps again until the full time has passed, in case a wake-up ends a sleep early.
	while (g_now < end)
		kx_sleep(t_task, (long)(end - g_now), false);
}

unsigned long msleep_interruptible(unsigned int ms)
{
	if (!kx_can_sleep("msleep_interruptible"))
		return 0;
	uint64_t end = g_now + ms;
	while (g_now < end) {
		// Returns the milliseconds still left when a signal ends the sleep, or 0 when the full
		// time has passed.
		if (kx_sleep(t_task, (long)(end - g_now), true) == KX_W_SIGNAL)
			return (unsigned long)(end - g_now);
	}
	return 0;
}

void ssleep(unsigned int s)
{
	msleep(s * 1000u);
}

/* ---- tasks ---- */

struct task_struct *kx_current(void)
{
	// The task seen by code running outside any task, such as events fired by the idle path.
	static struct task_struct irq_task = {TASK_RUNNING, 0, "irq"};
	return t_task ? &t_task->ts : &irq_task;
}

long schedule_timeout(long timeout)
{
	if (!kx_can_sleep("schedule_timeout"))
		return 0;
	kx_task *me = t_task;
	// The state set by the caller before this call chooses the kind of sleep. It is reset to
	// running whatever happens.
	long state = me->ts.state;
	me->ts.state = TASK_RUNNING;
	// A task still running only yields and returns its whole timeout.
	if (state == TASK_RUNNING) {
		cond_resched();
		return timeout;
	}
	uint64_t start = g_now;
	kx_wake r = kx_sleep(me, timeout, state == TASK_INTERRUPTIBLE);
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		return timeout;
	if (r == KX_W_TIMEOUT)
		return 0;
	// Returns the time left when woken early. For example, a timeout of 50 woken after 20 ms
	// returns 30.
	long left = timeout - (long)(g_now - start);
	return left > 0 ? left : 0;
}

void schedule(void)
{
	schedule_timeout(MAX_SCHEDULE_TIMEOUT);
}

int cond_resched(void)
{
	if (!kx_might_sleep("cond_resched"))
		return 0;
	// Yields only when another task is ready, and then returns 1.
	if (!t_task || g_hardirq || g_softirq || g_atomic || g_irq_off || g_readyq.empty())
		return 0;
	t_task->state = KX_T_READY;
	g_readyq.push_back(t_task);
	kx_block(t_task);
	return 1;
}

void yield(void)
{
	cond_resched();
}

int signal_pending(struct task_struct *t)
{
	(void)t;
	// The argument is ignored. Only the current task's flag is read.
	return t_task && t_task->sigpending;
}

int in_interrupt(void)
{
	return g_hardirq || g_softirq;
}

int in_irq(void)
{
	return g_hardirq;
}

/* ---- wait queues ---- */

void init_waitqueue_head(wait_queue_head_t *q)
{
	q->lock.kx_locked = 0;
	INIT_LIST_HEAD(&q->task_list);
}

int waitqueue_active(wait_queue_head_t *q)
{
	// A zeroed, never-initialised queue counts as inactive.
	return q->task_list.next && !list_empty(&q->task_list);
}

// Set in a waiter's flags by a wake-up that found its task not asleep yet.
#define KX_WQ_WOKEN 1u

static void kx_wake_queue(wait_queue_head_t *q, bool interruptible_only)
{
	if (!q->task_list.next) {
		kx_report("BUG: wake-up on an uninitialised wait queue %p", (void *)q);
		return;
	}
	struct list_head *pos;
	list_for_each(pos, &q->task_list)
	{
		wait_queue_t *w = list_entry(pos, wait_queue_t, task_list);
		auto *t = (kx_task *)w->kx_task;
		// Tasks sleeping uninterruptibly are neither woken nor flagged by the interruptible forms.
		if (t && t->state == KX_T_BLOCKED && (!interruptible_only || t->interruptible))
			kx_wake_task(t, KX_W_WOKEN);
		else if (t && t->state != KX_T_BLOCKED)
			/* between its check and its sleep: as with prepare_to_wait,
			 * the wake-up is not lost, the sleep returns at once */
			w->flags |= KX_WQ_WOKEN;
	}
}

/* With preemption on, a point where a preemptible kernel may hand the
 * processor to another runnable task. */
static void kx_preempt_point()
{
	// The caller is queued behind the ready tasks only with preemption on, in process context, and
	// with no lock held or interrupts masked.
	if (!g_preempt || !t_task || g_hardirq || g_softirq || g_atomic || g_irq_off ||
	    g_readyq.empty())
		return;
	t_task->state = KX_T_READY;
	g_readyq.push_back(t_task);
	kx_block(t_task);
}

void wake_up(wait_queue_head_t *q)
{
	kx_wake_queue(q, false);
	kx_preempt_point();
}

void wake_up_all(wait_queue_head_t *q)
{
	kx_wake_queue(q, false);
	kx_preempt_point();
}

void wake_up_interruptible(wait_queue_head_t *q)
{
	kx_wake_queue(q, true);
	kx_preempt_point();
}

void wake_up_interruptible_all(wait_queue_head_t *q)
{
	kx_wake_queue(q, true);
	kx_preempt_point();
}

void kx_wait_begin(wait_queue_head_t *q, wait_queue_t *w)
{
	kx_might_sleep("wait_event");
	w->flags = 0;
	w->kx_task = t_task;
	// An uninitialised queue is reported, then repaired so the sleep can still be added to it.
	if (!q->task_list.next) {
		kx_report("BUG: sleep on an uninitialised wait queue %p", (void *)q);
		INIT_LIST_HEAD(&q->task_list);
	}
	list_add_tail(&w->task_list, &q->task_list);
}

long kx_wait_sleep(wait_queue_head_t *q, wait_queue_t *w, long timeout, int interruptible)
{
	(void)q;
	if (!kx_can_sleep("wait_event"))
		return 0;
	// A wake-up that came before the sleep returns the full timeout at once, without sleeping.
	if (w->flags & KX_WQ_WOKEN) {
		w->flags &= ~KX_WQ_WOKEN;
		return timeout;
	}
	uint64_t start = g_now;
	kx_wake r = kx_sleep(t_task, timeout, interruptible != 0);
	// Returns -ERESTARTSYS on a signal, 0 on a time-out, and otherwise the time left.
	if (r == KX_W_SIGNAL)
		return -ERESTARTSYS;
	if (r == KX_W_TIMEOUT)
		return 0;
	if (timeout == KX_WAIT_FOREVER)
		return timeout;
	long left = timeout - (long)(g_now - start);
	return left > 0 ? left : 0;
}

void kx_wait_end(wait_queue_head_t *q, wait_queue_t *w)
{
	(void)q;
	list_del(&w->task_list);
}

static long kx_sleep_on(wait_queue_head_t *q, long timeout, int interruptible)
{
	wait_queue_t w;
	kx_wait_begin(q, &w);
	long r = kx_wait_sleep(q, &w, timeout, interruptible);
	kx_wait_end(q, &w);
	// The sleep_on forms turn a signal into 0, as if the time had run out.
	return r < 0 ? 0 : r;
}

void sleep_on(wait_queue_head_t *q)
{
	kx_sleep_on(q, KX_WAIT_FOREVER, 0);
}

long sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
	return kx_sleep_on(q, timeout, 0);
}

void interruptible_sleep_on(wait_queue_head_t *q)
{
	kx_sleep_on(q, KX_WAIT_FOREVER, 1);
}

long interruptible_sleep_on_timeout(wait_queue_head_t *q, long timeout)
{
	return kx_sleep_on(q, timeout, 1);
}

/* ---- semaphores ---- */

struct kx_sem_waiter {
	// w must stay the first member. up casts the wait_queue_t it finds in the list straight to
	// kx_sem_waiter.
	wait_queue_t w;
	bool granted;
};

void sema_init(struct semaphore *sem, int val)
{
	// kx_max is the highest count up may raise the count to. sema_init(sem, 0) gives 1, so one up
	// is accepted and a second is reported.
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
	sem->kx_holder = NULL;
	/* a semaphore made locked is a mutex taken at birth */
	sem->kx_max = val > 1 ? val : 1;
}

static int kx_down(struct semaphore *sem, bool interruptible)
{
	if (!sem->wait_list.next) {
		kx_report("BUG: semaphore %p used before initialisation", (void *)sem);
		INIT_LIST_HEAD(&sem->wait_list);
	}
	// In a context that may not sleep, the call is reported. It takes a free count if there is one
	// and never waits.
	if (!kx_might_sleep(interruptible ? "down_interruptible" : "down")) {
		if (sem->count > 0)
			sem->count--;
		return 0;
	}
	if (sem->count > 0) {
		sem->count--;
		sem->kx_holder = t_task;
		return 0;
	}
	// Reached only without a task. The count goes below zero instead of the caller waiting.
	if (!kx_can_sleep("down")) {
		sem->count--;
		return 0;
	}
	kx_sem_waiter sw;
	sw.w.flags = 0;
	sw.w.kx_task = t_task;
	sw.granted = false;
	list_add_tail(&sw.w.task_list, &sem->wait_list);
	for (;;) {
		kx_wake r = kx_sleep(t_task, KX_WAIT_FOREVER, interruptible);
		// up hands the semaphore straight to the first waiter by setting granted, without raising
		// the count, so another down cannot take it first. A wake-up without the grant sleeps
		// again.
		if (sw.granted) {
			sem->kx_holder = t_task;
			return 0;
		}
		// A signal with no grant removes the waiter from the list and returns -EINTR. If the grant
		// came too, the grant wins.
		if (r == KX_W_SIGNAL) {
			list_del(&sw.w.task_list);
			return -EINTR;
		}
	}
}

void down(struct semaphore *sem)
{
	kx_down(sem, false);
}

int down_interruptible(struct semaphore *sem)
{
	return kx_down(sem, true);
}

int down_trylock(struct semaphore *sem)
{
	// Returns 0 when the semaphore was taken and 1 when it was busy, as the kernel's version does.
	if (sem->count > 0) {
		sem->count--;
		sem->kx_holder = t_task;
		return 0;
	}
	return 1;
}

void up(struct semaphore *sem)
{
	if (!sem->wait_list.next) {
		kx_report("BUG: semaphore %p used before initialisation", (void *)sem);
		INIT_LIST_HEAD(&sem->wait_list);
	}
	// With waiters, the count stays as it is and the first waiter is granted.
	if (!list_empty(&sem->wait_list)) {
		struct list_head *first = sem->wait_list.next;
		list_del(first);
		auto *sw = (kx_sem_waiter *)list_entry(first, wait_queue_t, task_list);
		sw->granted = true;
		kx_wake_task((kx_task *)sw->w.kx_task, KX_W_WOKEN);
		return;
	}
	if (sem->count >= sem->kx_max) {
		kx_report("BUG: up() on semaphore %p that nobody holds (count %d)", (void *)sem,
			  sem->count);
		return;
	}
	sem->count++;
	sem->kx_holder = NULL;
}

/* ---- spin locks and interrupt masking ---- */

void spin_lock_init(spinlock_t *l)
{
	l->kx_locked = 0;
}

void spin_lock(spinlock_t *l)
{
	// There is one processor here, so taking a held lock would spin for ever. It is reported and
	// taken again.
	if (l->kx_locked)
		kx_report("BUG: spin lock %p taken twice (deadlock on SMP)", (void *)l);
	l->kx_locked = 1;
	// g_atomic counts the locks held. Sleeping calls are reported while it is nonzero.
	g_atomic++;
}

void spin_unlock(spinlock_t *l)
{
	if (!l->kx_locked) {
		kx_report("BUG: spin lock %p released while free", (void *)l);
		return;
	}
	l->kx_locked = 0;
	g_atomic--;
	kx_preempt_point();
}

int spin_trylock(spinlock_t *l)
{
	if (l->kx_locked)
		return 0;
	l->kx_locked = 1;
	g_atomic++;
	return 1;
}

int spin_is_locked(spinlock_t *l)
{
	return l->kx_locked;
}

// Returns the previous mask state. Nested pairs work: save gives 0 and save again gives 1;
// restore(1) keeps interrupts off, and restore(0) turns them back on.
unsigned long kx_irq_save(void)
{
	unsigned long f = (unsigned long)g_irq_off;
	g_irq_off = 1;
	return f;
}

void kx_irq_restore(unsigned long flags)
{
	// When interrupts come back on, pending interrupts are delivered and held-back timers run.
	g_irq_off = flags ? 1 : 0;
	if (!g_irq_off) {
		kx_irq_deliver();
		kx_run_due_timers();
	}
}

void local_irq_disable(void)
{
	g_irq_off = 1;
}

void local_irq_enable(void)
{
	g_irq_off = 0;
	kx_irq_deliver();
	kx_run_due_timers();
}

int irqs_disabled(void)
{
	return g_irq_off;
}

} /* extern "C" */

/* ---- control ---- */

void kx_preempt(bool on)
{
	kx_call c("preempt");
	g_preempt = on;
}

void kx_signal(int nth)
{
	kx_call c("signal");
	// Zero or a negative value means the very next check.
	g_sig_countdown = nth > 0 ? nth : 1;
}

uint32_t kx_jiffies()
{
	kx_call c("jiffies");
	return jiffies;
}

uint64_t kx_uptime_ms()
{
	kx_call c("uptime");
	return g_now;
}

void kx_advance(uint32_t ms)
{
	kx_call c("advance");
	// The calling task sleeps rather than jumping the clock, so other tasks run and events fire in
	// order until the end time.
	uint64_t end = g_now + ms;
	while (g_now < end)
		kx_sleep(t_task, (long)(end - g_now), false);
}

uint64_t kx_event_after(uint32_t ms, kx_event_fn fn, void *ctx)
{
	kx_call c("event");
	// Model events have no owner, so kx_events_purge never removes them.
	return kx_event_add(
		g_now + ms, [fn, ctx] { fn(ctx); }, nullptr, "model", ctx);
}

void kx_event_cancel(uint64_t id)
{
	kx_call c("event");
	kx_event_del(id);
}

void kx_sched_boot()
{
	// The time line and ready queue are cleared and time returns to zero, with jiffies at its
	// start value. A fresh "events" queue is then created.
	g_events.clear();
	g_event_due.clear();
	g_readyq.clear();
	g_ns = 0;
	g_sig_countdown = 0;
	g_preempt = false;
	g_irq_off = g_hardirq = g_softirq = g_atomic = 0;
	g_now = 0;
	jiffies = g_jiffies_start;
	g_events_wq = kx_wq_create("events");
}

void kx_sched_halt_workers()
{
	// Queues are destroyed newest first, each from the caller's task.
	while (!g_wqs.empty())
		kx_wq_destroy(g_wqs.back());
	g_events_wq = nullptr;
	g_events.clear();
	g_event_due.clear();
}

/* Memory about to be freed must not hold a pending timer or queued work:
 * report them and take them off, so the freed memory is never run. */
int kx_sched_forget_range(uintptr_t lo, uintptr_t hi)
{
	int found = 0;
	for (auto it = g_events.begin(); it != g_events.end();) {
		uintptr_t key = (uintptr_t)it->second.key;
		bool timer = it->second.kind && std::string(it->second.kind) == "timer";
		// The range is half-open, lo to hi. Only timers whose timer_list lies inside it are
		// disarmed; other events are kept.
		if (timer && key >= lo && key < hi) {
			kx_report("BUG: freeing memory that holds pending timer %p", (void *)key);
			kx_res_del("timer", key, 0);
			g_event_due.erase(it->second.id);
			it = g_events.erase(it);
			found++;
		} else {
			++it;
		}
	}
	for (auto *wq : g_wqs) {
		for (auto it = wq->list.begin(); it != wq->list.end();) {
			uintptr_t key = (uintptr_t)*it;
			if (key >= lo && key < hi) {
				kx_report("BUG: freeing memory that holds queued work %p",
					  (void *)key);
				kx_res_del("work", key, 0);
				it = wq->list.erase(it);
				wq->done++;
				found++;
			} else {
				++it;
			}
		}
		// A work already running is only reported and counted. It cannot be stopped from here.
		if (wq->running >= lo && wq->running < hi) {
			kx_report("BUG: freeing memory of work %p while it runs",
				  (void *)wq->running);
			found++;
		}
	}
	return found;
}

bool kx_work_running_for(kx_mod *m)
{
	// True while any queue is running a work charged to module m.
	for (auto *wq : g_wqs)
		if (wq->running && wq->running_owner == m)
			return true;
	return false;
}
