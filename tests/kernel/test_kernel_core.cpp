// Kernel stand-in: time, timers, work, sleeping, locks, interrupts, log,
// accounting and modules.
#include <gtest/gtest.h>

#include <kx/kx.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/stat.h>
#include <linux/time.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <asm/semaphore.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Kernel : ::testing::Test {
	void SetUp() override { kx_boot(0); }
	void TearDown() override
	{
		EXPECT_EQ(0, kx_halt()) << "BUG reports or leaks: see the kx: lines above";
	}
};

std::vector<std::string> g_trace;

void trace(const std::string &s)
{
	g_trace.push_back(s + "@" + std::to_string(jiffies));
}

// ---- virtual time ----

TEST_F(Kernel, JiffiesWrapAtThirtyTwoBits)
{
	kx_boot(0xFFFFF000u);
	EXPECT_EQ(0xFFFFF000u, kx_jiffies());
	kx_advance(0x2000);
	EXPECT_EQ(0x1000u, kx_jiffies());
	EXPECT_EQ(0x2000u, kx_uptime_ms());
	EXPECT_TRUE(time_after(0x1000u, 0xFFFFF000u));
	EXPECT_TRUE(time_before(0xFFFFFFF0u, 0x10u));
	EXPECT_TRUE(time_after_eq(0x10u, 0x10u));
}

TEST_F(Kernel, BusyWaitsAndSleepsAdvanceVirtualTime)
{
	kx_call c;
	u32 t0 = jiffies;
	mdelay(100);
	EXPECT_EQ(t0 + 100, jiffies);
	for (int i = 0; i < 999; i++)
		udelay(1);
	EXPECT_EQ(t0 + 100, jiffies); // below one tick
	udelay(1);
	EXPECT_EQ(t0 + 101, jiffies);
	msleep(50);
	EXPECT_EQ(t0 + 151, jiffies);
	struct timeval tv;
	jiffies_to_timeval(1500, &tv);
	EXPECT_EQ(1, tv.tv_sec);
	EXPECT_EQ(500000, tv.tv_usec);
}

// ---- timers ----

void timer_fn(unsigned long data)
{
	trace("timer" + std::to_string(data) + (in_interrupt() ? " irq" : " task"));
}

TEST_F(Kernel, TimersFireInOrderInInterruptContext)
{
	g_trace.clear();
	struct timer_list a, b, c, gone;
	{
		kx_call k;
		setup_timer(&a, timer_fn, 1);
		setup_timer(&b, timer_fn, 2);
		setup_timer(&c, timer_fn, 3);
		setup_timer(&gone, timer_fn, 4);
		mod_timer(&a, jiffies + 30);
		mod_timer(&b, jiffies + 10);
		mod_timer(&c, jiffies - 5); // already due: next tick
		mod_timer(&gone, jiffies + 20);
		EXPECT_EQ(1, del_timer(&gone));
		EXPECT_EQ(0, del_timer(&gone));
		EXPECT_EQ(1, mod_timer(&a, jiffies + 40)); // was pending
		EXPECT_TRUE(timer_pending(&a));
	}
	kx_advance(100);
	EXPECT_EQ((std::vector<std::string>{"timer3 irq@1", "timer2 irq@10", "timer1 irq@40"}),
		  g_trace);
	EXPECT_TRUE(kx_resources().empty());
}

// ---- work ----

struct work_struct g_w1, g_w2;
int g_period_runs;

void work_fn(void *data)
{
	trace(std::string((const char *)data) + " in " + kx_current()->comm);
}

void periodic_fn(void *data)
{
	(void)data;
	trace("pass");
	mdelay(300); // the pass itself takes time
	if (++g_period_runs < 3)
		schedule_delayed_work(&g_w1, 2000);
}

void sleepy_fn(void *data)
{
	(void)data;
	msleep(250);
	trace("slept");
}

TEST_F(Kernel, WorkRunsOnTheSharedQueue)
{
	g_trace.clear();
	{
		kx_call k;
		INIT_WORK(&g_w1, work_fn, (void *)"now");
		INIT_WORK(&g_w2, work_fn, (void *)"later");
		EXPECT_EQ(1, schedule_work(&g_w1));
		EXPECT_EQ(0, schedule_work(&g_w1)); // already pending
		EXPECT_EQ(1, schedule_delayed_work(&g_w2, 500));
		EXPECT_TRUE(g_trace.empty()); // nothing ran while we held the processor
	}
	// the call returned only after the queue ran
	EXPECT_EQ((std::vector<std::string>{"now in events/0@0"}), g_trace);
	kx_advance(1000);
	EXPECT_EQ((std::vector<std::string>{"now in events/0@0", "later in events/0@500"}),
		  g_trace);
}

TEST_F(Kernel, DelayedWorkPeriodCountsFromTheEndOfThePass)
{
	g_trace.clear();
	g_period_runs = 0;
	{
		kx_call k;
		INIT_WORK(&g_w1, periodic_fn, nullptr);
		schedule_delayed_work(&g_w1, 2000);
	}
	kx_advance(10000);
	EXPECT_EQ((std::vector<std::string>{"pass@2000", "pass@4300", "pass@6600"}), g_trace);
}

TEST_F(Kernel, CancelStopsAPendingTimerAndFlushWaitsForRunningWork)
{
	g_trace.clear();
	{
		kx_call k;
		INIT_WORK(&g_w1, work_fn, (void *)"cancelled");
		schedule_delayed_work(&g_w1, 100);
		EXPECT_EQ(1, cancel_delayed_work(&g_w1));
		EXPECT_EQ(0, cancel_delayed_work(&g_w1));
		INIT_WORK(&g_w2, sleepy_fn, nullptr);
		schedule_work(&g_w2);
		flush_scheduled_work(); // the work sleeps; we wait for it
		EXPECT_EQ((std::vector<std::string>{"slept@250"}), g_trace);
	}
	kx_advance(500);
	EXPECT_EQ(1u, g_trace.size());
	EXPECT_TRUE(kx_resources().empty());
}

// ---- wait queues ----

wait_queue_head_t g_wq;
int g_flag;

void set_flag(void *ctx)
{
	(void)ctx;
	g_flag = 1;
	wake_up(&g_wq);
}

TEST_F(Kernel, WaitEventTimeoutsAndWakeUps)
{
	kx_call k;
	init_waitqueue_head(&g_wq);
	g_flag = 0;

	u32 t0 = jiffies;
	EXPECT_EQ(0, wait_event_timeout(g_wq, g_flag, 200));
	EXPECT_EQ(t0 + 200, jiffies);

	kx_event_after(30, set_flag, nullptr);
	t0 = jiffies;
	EXPECT_EQ(170, wait_event_timeout(g_wq, g_flag, 200));
	EXPECT_EQ(t0 + 30, jiffies);

	// already true: no sleep, the whole time-out back
	t0 = jiffies;
	EXPECT_EQ(200, wait_event_interruptible_timeout(g_wq, g_flag, 200));
	EXPECT_EQ(t0, jiffies);

	// a wake-up without the condition does not end the wait
	g_flag = 0;
	kx_event_after(
		10, [](void *) { wake_up(&g_wq); }, nullptr);
	kx_event_after(40, set_flag, nullptr);
	t0 = jiffies;
	EXPECT_EQ(60, wait_event_timeout(g_wq, g_flag, 100));
	EXPECT_EQ(t0 + 40, jiffies);
}

TEST_F(Kernel, SignalsBreakInterruptibleSleepsOnly)
{
	kx_call k;
	init_waitqueue_head(&g_wq);
	g_flag = 0;
	kx_signal(1);
	u32 t0 = jiffies;
	EXPECT_EQ(-ERESTARTSYS, wait_event_interruptible_timeout(g_wq, g_flag, 1000));
	EXPECT_EQ(t0, jiffies);
	EXPECT_TRUE(signal_pending(kx_current()));
	EXPECT_EQ(-ERESTARTSYS, wait_event_interruptible(g_wq, g_flag)); // still pending
	EXPECT_EQ(0, wait_event_timeout(g_wq, g_flag, 10));              // uninterruptible
	EXPECT_EQ(t0 + 10, jiffies);
	EXPECT_EQ(100u, msleep_interruptible(100));
}

TEST_F(Kernel, SecondSignalCountsSleeps)
{
	kx_call k;
	init_waitqueue_head(&g_wq);
	g_flag = 0;
	kx_signal(2);
	EXPECT_EQ(0, wait_event_interruptible_timeout(g_wq, g_flag, 10));
	EXPECT_EQ(-ERESTARTSYS, wait_event_interruptible_timeout(g_wq, g_flag, 10));
}

// ---- semaphores ----

struct semaphore g_sem;

void sem_worker(void *data)
{
	(void)data;
	trace("want");
	down(&g_sem);
	trace("got");
	up(&g_sem);
}

TEST_F(Kernel, SemaphoreBlocksTheOtherTask)
{
	g_trace.clear();
	{
		kx_call k;
		sema_init(&g_sem, 1);
		down(&g_sem);
		INIT_WORK(&g_w1, sem_worker, nullptr);
		schedule_work(&g_w1);
		msleep(100); // the work runs and blocks on the semaphore
		trace("up");
		up(&g_sem);
		msleep(1);
		EXPECT_EQ(1, down_trylock(&g_sem) == 0 ? 1 : 0);
		EXPECT_EQ(1, down_trylock(&g_sem));
		up(&g_sem);
	}
	EXPECT_EQ((std::vector<std::string>{"want@0", "up@100", "got@100"}), g_trace);
}

TEST_F(Kernel, InterruptibleDownGivesUpOnASignal)
{
	kx_call k;
	sema_init(&g_sem, 0);
	kx_signal(1);
	EXPECT_EQ(-EINTR, down_interruptible(&g_sem));
	EXPECT_EQ(0, g_sem.count);
}

// Time jumps while no task in the kernel can run; a thread that has not
// entered yet gets the processor when the first call returns.
TEST_F(Kernel, AnotherHostThreadEntersWhenTheFirstLeaves)
{
	g_trace.clear();
	std::thread other;
	{
		kx_call k;
		other = std::thread([] {
			kx_call k2("other");
			trace("other");
		});
		msleep(5);
		trace("first");
	}
	other.join();
	EXPECT_EQ((std::vector<std::string>{"first@5", "other@5"}), g_trace);
}

struct work_struct g_tw[2];
int g_tw_runs;

void count_fn(void *data)
{
	(void)data;
	g_tw_runs++;
	msleep(1);
}

// Calls from two threads, with work in between, all finish: none waits for
// the other for ever.
TEST_F(Kernel, ConcurrentCallsAndWorkAllFinish)
{
	g_tw_runs = 0;
	{
		kx_call k;
		INIT_WORK(&g_tw[0], count_fn, nullptr);
		INIT_WORK(&g_tw[1], count_fn, nullptr);
	}
	auto body = [](int i) {
		for (int n = 0; n < 200; n++) {
			kx_call k("stress");
			schedule_work(&g_tw[i]);
			msleep(1);
		}
	};
	std::thread a(body, 0), b(body, 1);
	a.join();
	b.join();
	kx_advance(10);
	EXPECT_GE(g_tw_runs, 200);
	EXPECT_LE(g_tw_runs, 400);
}

int g_irqs_seen;

irqreturn_t count_irq(int irq, void *dev, struct pt_regs *regs)
{
	(void)irq;
	(void)dev;
	(void)regs;
	g_irqs_seen++;
	return IRQ_HANDLED;
}

void raise_irq(void *ctx)
{
	(void)ctx;
	kx_irq_trigger(7); // a device model enters the kernel again
	g_flag = 1;
	wake_up(&g_wq);
}

// A call that returns while another sleeps runs the time line for it; a
// device event fired then may enter the kernel again on that thread.
TEST_F(Kernel, ReturningCallDrivesTimeForASleepingOne)
{
	g_irqs_seen = 0;
	g_flag = 0;
	int d = 0;
	std::thread other;
	{
		kx_call k;
		init_waitqueue_head(&g_wq);
		ASSERT_EQ(0, request_irq(7, count_irq, 0, "count", &d));
		other = std::thread([] {
			kx_call k2("other"); // comes in while the first sleeps
			kx_event_after(1, raise_irq, nullptr);
		});
		wait_event(g_wq, g_flag);
	}
	other.join();
	EXPECT_EQ(1, g_irqs_seen);
	kx_call k;
	free_irq(7, &d);
}

// ---- interrupts ----

int g_depth, g_max_depth, g_calls_a, g_calls_b;

irqreturn_t handler_a(int irq, void *dev, struct pt_regs *regs)
{
	(void)dev;
	(void)regs;
	g_depth++;
	g_max_depth = g_depth > g_max_depth ? g_depth : g_max_depth;
	if (g_calls_a++ == 0)
		kx_irq_trigger((unsigned)irq); // held: the line is busy
	g_depth--;
	return IRQ_HANDLED;
}

irqreturn_t handler_b(int irq, void *dev, struct pt_regs *regs)
{
	(void)irq;
	(void)dev;
	(void)regs;
	g_calls_b++;
	return IRQ_NONE;
}

TEST_F(Kernel, SharedLineRunsEveryHandlerWithoutReentry)
{
	g_depth = g_max_depth = g_calls_a = g_calls_b = 0;
	int da = 0, db = 0, dc = 0;
	{
		kx_call k;
		ASSERT_EQ(0, request_irq(11, handler_a, SA_SHIRQ, "a", &da));
		ASSERT_EQ(0, request_irq(11, handler_b, SA_SHIRQ, "b", &db));
		EXPECT_EQ(-EBUSY, request_irq(11, handler_b, 0, "c", &dc)); // not shared
		EXPECT_EQ(-EINVAL, request_irq(12, handler_b, SA_SHIRQ, "d", nullptr));
	}
	kx_irq_trigger(11);
	EXPECT_EQ(2, g_calls_a);
	EXPECT_EQ(2, g_calls_b);
	EXPECT_EQ(1, g_max_depth);
	EXPECT_EQ(2u, kx_irq_count(11));
	EXPECT_EQ(2, kx_irq_handler_count(11));
	{
		kx_call k;
		free_irq(11, &da);
		free_irq(11, &db);
		free_irq(11, &db);
	}
	EXPECT_NE(std::string::npos, kx_log().find("<3>Trying to free free IRQ11\n"));
	EXPECT_EQ(1, kx_bugs_take());
	EXPECT_EQ(0, kx_irq_handler_count(11));
	EXPECT_TRUE(kx_resources().empty());
}

TEST_F(Kernel, MaskedInterruptsAreHeldUntilUnmasked)
{
	g_calls_b = 0;
	int d = 0;
	spinlock_t lock = SPIN_LOCK_UNLOCKED;
	kx_call k;
	ASSERT_EQ(0, request_irq(5, handler_b, 0, "b", &d));
	unsigned long flags;
	spin_lock_irqsave(&lock, flags);
	kx_irq_trigger(5);
	kx_irq_trigger(5); // one request pending, not two
	EXPECT_EQ(0, g_calls_b);
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_EQ(1, g_calls_b);

	disable_irq(5);
	kx_irq_trigger(5);
	EXPECT_EQ(1, g_calls_b);
	enable_irq(5);
	EXPECT_EQ(2, g_calls_b);

	// sleeping with a spin lock held is reported
	int bugs = kx_bug_count();
	spin_lock(&lock);
	msleep(1);
	spin_unlock(&lock);
	EXPECT_EQ(bugs + 1, kx_bugs_take());
	free_irq(5, &d);
}

void mark(void *ctx)
{
	(void)ctx;
	trace("event");
}

irqreturn_t busy_handler(int irq, void *dev, struct pt_regs *regs)
{
	(void)irq;
	(void)dev;
	(void)regs;
	udelay(2000); // the device goes on; the kernel timer waits for the end
	trace("handler");
	return IRQ_HANDLED;
}

TEST_F(Kernel, TimersWaitForTheEndOfAHandlerDevicesDoNot)
{
	g_trace.clear();
	int d = 0;
	struct timer_list t;
	{
		kx_call k;
		ASSERT_EQ(0, request_irq(6, busy_handler, 0, "busy", &d));
		kx_event_after(1, mark, nullptr);
		setup_timer(&t, timer_fn, 5);
		mod_timer(&t, jiffies + 1);
	}
	kx_irq_trigger(6);
	EXPECT_EQ((std::vector<std::string>{"event@1", "handler@2", "timer5 irq@2"}), g_trace);
	kx_call k;
	free_irq(6, &d);
}

TEST_F(Kernel, FreeingMemoryWithAPendingTimerIsReported)
{
	g_trace.clear();
	{
		kx_call k;
		auto *t = (struct timer_list *)kzalloc(sizeof(struct timer_list) + 8, GFP_KERNEL);
		ASSERT_NE(nullptr, t);
		setup_timer(t, timer_fn, 9);
		mod_timer(t, jiffies + 10);
		int bugs = kx_bug_count();
		kfree(t);
		EXPECT_EQ(bugs + 1, kx_bugs_take());
	}
	kx_advance(100); // and it never runs
	EXPECT_TRUE(g_trace.empty());
	EXPECT_TRUE(kx_resources().empty());
}

// ---- log ----

TEST_F(Kernel, PrintkKeepsLevelsAndAddsTheDefault)
{
	kx_log_clear();
	{
		kx_call k;
		printk(KERN_INFO "qvatab: %s\n", "one");
		printk("no level, ");
		printk("continued\n");
		printk(KERN_ERR "two\n<5>three\n");
	}
	EXPECT_EQ("<6>qvatab: one\n<4>no level, continued\n<3>two\n<5>three\n", kx_log());
}

// ---- accounting and failure injection ----

TEST_F(Kernel, AllocationsAreAccountedAndFailuresInjected)
{
	kx_call k;
	kx_fail(KX_FAIL_KMALLOC, 2);
	void *a = kmalloc(10, GFP_KERNEL);
	void *b = kmalloc(10, GFP_KERNEL); // the second fails
	void *c = kzalloc(10, GFP_KERNEL);
	EXPECT_NE(nullptr, a);
	EXPECT_EQ(nullptr, b);
	ASSERT_NE(nullptr, c);
	EXPECT_EQ(0, ((unsigned char *)c)[9]);
	EXPECT_EQ(2u, kx_resources().size());
	EXPECT_EQ("kmalloc", kx_resources()[0].kind);
	kfree(a);
	kfree(c);
	kfree(nullptr);
	EXPECT_TRUE(kx_resources().empty());

	int bugs = kx_bug_count();
	int x;
	kfree(&x); // never allocated
	EXPECT_EQ(bugs + 1, kx_bugs_take());

	kx_fail(KX_FAIL_KMALLOC, 1, 2);
	EXPECT_EQ(nullptr, kmalloc(1, GFP_KERNEL));
	EXPECT_EQ(nullptr, kmalloc(1, GFP_KERNEL));
	void *d = kmalloc(1, GFP_KERNEL);
	EXPECT_NE(nullptr, d);
	kfree(d);
	EXPECT_EQ(nullptr, kmalloc(200 * 1024, GFP_KERNEL)); // above the slab limit
	EXPECT_EQ(KX_FAIL_FIRMWARE, kx_fault_by_name("firmware"));
	EXPECT_EQ(-1, kx_fault_by_name("nothing"));
}

// ---- modules ----

TEST_F(Kernel, ModuleLoadsAndUnloadsClean)
{
	std::string name;
	ASSERT_EQ(0, kx_module_load(KXT_CLEAN, &name));
	EXPECT_EQ("kxt_clean", name);
	EXPECT_EQ(-EEXIST, kx_module_load(KXT_CLEAN));
	EXPECT_EQ(std::vector<std::string>{"kxt-alias"}, kx_module_info("kxt_clean", "alias"));
	EXPECT_EQ(std::vector<std::string>{"1.0"}, kx_module_info("kxt_clean", "version"));
	auto res = kx_resources("kxt_clean");
	EXPECT_EQ(5u, res.size()); // memory, timer, work timer, irq, proc entry
	kx_advance(2500);
	std::string text;
	ASSERT_EQ(0, kx_proc_cat("/proc/kxt", &text));
	EXPECT_EQ("runs 2\n", text);
	kx_irq_trigger(9);
	EXPECT_EQ(0, kx_module_unload("kxt_clean"));
	std::string log = kx_log();
	EXPECT_NE(
		std::string::npos,
		log.find(
			"<6>kxt: timer 7 at 500\n<6>kxt: work 1 at 1000\n<6>kxt: work 2 at 2000\n"));
	EXPECT_NE(std::string::npos, log.find("<6>kxt: irq 9\n<6>kxt: unloaded\n"));
	EXPECT_EQ(std::string::npos, log.find(" left "));
	EXPECT_TRUE(kx_resources().empty());
	EXPECT_EQ(-ENOENT, kx_module_unload("kxt_clean"));
	EXPECT_EQ(-ENOENT, kx_module_load("/nonexistent/module.so"));
}

/* The device number of the region named `name`, or 0. */
uint32_t node_of(const char *name)
{
	for (const std::string &r : kx_chrdev_regions()) {
		size_t sp = r.find(' ');
		if (sp != std::string::npos && r.substr(sp + 1) == name)
			return (uint32_t)std::stoul(r.substr(0, sp)) << 20;
	}
	return 0;
}

struct proc_reader {
	struct work_struct work;
	std::string text;
	long rc;
	int done;
};

void read_proc_kxt(void *data)
{
	auto *r = (proc_reader *)data;
	uint64_t pos = 0;
	char buf[64];
	r->rc = kx_proc_read("/proc/kxt", &pos, buf, sizeof buf);
	if (r->rc > 0)
		r->text.assign(buf, (size_t)r->rc);
	r->done = 1;
}

struct unloader {
	struct work_struct work;
	int rc;
	int done;
};

void unload_slow(void *data)
{
	auto *u = (unloader *)data;
	u->rc = kx_module_unload("kxt_slow");
	u->done = 1;
}

/* A workqueue of its own, `name`, that runs `fn(arg)` in `work`, as a
 * process other than the test would. */
workqueue_struct *run_in_worker(const char *name, work_struct *work, void (*fn)(void *), void *arg)
{
	kx_call k;
	workqueue_struct *wq = create_workqueue(name);
	INIT_WORK(work, fn, arg);
	queue_work(wq, work);
	return wq;
}

/* A call from user space into a module's code pins the module while it
 * runs, an open node while it is open: the unload is refused meanwhile
 * (the code would run on after it is gone), and goes through after. */
TEST_F(Kernel, UserCallsPinTheModule)
{
	ASSERT_EQ(0, kx_module_load(KXT_SLOW));
	uint32_t node = node_of("kxt");
	ASSERT_NE(0u, node);
	// a /proc read that sleeps in the module
	proc_reader r = {};
	workqueue_struct *wq = run_in_worker("cat", &r.work, read_proc_kxt, &r);
	kx_advance(10);
	ASSERT_EQ(0, r.done);
	EXPECT_EQ(-EBUSY, kx_module_unload("kxt_slow"));
	kx_advance(200);
	EXPECT_EQ(1, r.done);
	EXPECT_EQ("runs 0\n", r.text);
	{
		kx_call k;
		destroy_workqueue(wq);
	}
	// an open node
	kx_file *f = nullptr;
	ASSERT_EQ(0, kx_chrdev_open(node, &f));
	EXPECT_EQ(-EBUSY, kx_module_unload("kxt_slow"));
	EXPECT_EQ(0, kx_chrdev_close(f));
	EXPECT_TRUE(kx_module_loaded("kxt_slow"));
	EXPECT_EQ(0, kx_module_unload("kxt_slow"));
}

/* While a module's exit runs (it sleeps), its /proc entry and its node,
 * still there, are entered no more. */
TEST_F(Kernel, NothingOfAModuleIsEnteredWhileItsExitRuns)
{
	ASSERT_EQ(0, kx_module_load(KXT_SLOW));
	uint32_t node = node_of("kxt");
	ASSERT_NE(0u, node);
	unloader u = {};
	workqueue_struct *wq = run_in_worker("rmmod", &u.work, unload_slow, &u);
	kx_advance(50);
	ASSERT_EQ(0, u.done);
	ASSERT_EQ((long)(S_IFREG | 0444), kx_proc_mode("/proc/kxt"));
	uint64_t pos = 0;
	char buf[64];
	EXPECT_EQ(-ENOENT, kx_proc_read("/proc/kxt", &pos, buf, sizeof buf));
	kx_file *f = nullptr;
	EXPECT_EQ(-ENXIO, kx_chrdev_open(node, &f));
	kx_advance(100);
	EXPECT_EQ(1, u.done);
	EXPECT_EQ(0, u.rc);
	EXPECT_FALSE(kx_module_loaded("kxt_slow"));
	{
		kx_call k;
		destroy_workqueue(wq);
	}
}

TEST_F(Kernel, LeftoversAreReportedAndReclaimedAtUnload)
{
	ASSERT_EQ(0, kx_module_load(KXT_LEAKY));
	EXPECT_EQ(5, kx_module_unload("kxt_leaky"));
	EXPECT_EQ(5, kx_leaks_take()); // the run would fail on them
	std::string log = kx_log();
	EXPECT_NE(std::string::npos,
		  log.find("<3>kx: kxt_leaky: unload left kmalloc: kmalloc 100 bytes\n"))
		<< log;
	EXPECT_NE(std::string::npos, log.find("left irq: irq 9 (kxt)"));
	EXPECT_NE(std::string::npos, log.find("left proc: proc entry kxt"));
	EXPECT_TRUE(kx_resources().empty());
	// the module's code is gone: nothing of it may run any more
	kx_log_clear();
	kx_advance(5000);
	kx_irq_trigger(9);
	EXPECT_EQ("", kx_log());
	EXPECT_EQ(-ENOENT, kx_proc_mode("/proc/kxt"));
}

// A boot that ends a kernel without its halt keeps that kernel's faults
// for the next halt: a test that boots anew cannot lose them.
TEST(KernelLife, FaultsSurviveANewBoot)
{
	kx_boot(0);
	ASSERT_EQ(0, kx_module_load(KXT_LEAKY));
	kx_boot(0); // unloads the leaky module on the way
	EXPECT_EQ(5, kx_halt());
	EXPECT_EQ(0, kx_halt());
}

TEST_F(Kernel, FailedInitLeavesNothing)
{
	kx_fail(KX_FAIL_KMALLOC);
	EXPECT_EQ(-ENOMEM, kx_module_load(KXT_CLEAN));
	EXPECT_FALSE(kx_module_loaded("kxt_clean"));
	EXPECT_TRUE(kx_resources().empty());
	ASSERT_EQ(0, kx_module_load(KXT_CLEAN));
	// halting the kernel unloads what is still loaded
	EXPECT_EQ(0, kx_halt());
	EXPECT_FALSE(kx_running());
}

} // namespace
