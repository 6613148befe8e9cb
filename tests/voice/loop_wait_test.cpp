/* The stack's event loop, with kelp's rounding of the time to its next
 * timer: each wait sleeps until the timer is due, none turns the loop on
 * the spot, and no timer fires before it is due. */
#include <gtest/gtest.h>

#include <sofia-sip/su.h>
#include <sofia-sip/su_time.h>
#include <sofia-sip/su_wait.h>

namespace {

/* 7.9 ms ahead: the stack's whole milliseconds give a wait of 7 and then
 * 0.9 ms of zero waits */
const long TIMER_US = 7900;

su_time_t ahead(void)
{
	su_time_t t = su_now();
	t.tv_usec += TIMER_US;
	t.tv_sec += t.tv_usec / 1000000;
	t.tv_usec %= 1000000;
	return t;
}

struct timer_run {
	su_root_t *root;
	su_timer_t *timer;
	su_time_t due;
	int fired, early, turns, rounds;
};

void count_turn(su_prepoll_magic_t *magic, su_root_t *)
{
	((timer_run *)magic)->turns++;
}

void on_timer(su_root_magic_t *, su_timer_t *t, su_timer_arg_t *arg)
{
	timer_run *r = (timer_run *)arg;
	if (su_time_cmp(su_now(), r->due) < 0)
		r->early++;
	if (++r->fired == r->rounds) {
		su_root_break(r->root);
		return;
	}
	r->due = ahead();
	su_timer_set_at(t, on_timer, r, r->due);
}

TEST(LoopWait, EachTimerCostsAWaitOrTwoNotASpin)
{
	ASSERT_EQ(su_init(), 0);
	timer_run r = {};
	r.root = su_root_create(NULL);
	ASSERT_NE(r.root, nullptr);
	ASSERT_EQ(su_root_add_prepoll(r.root, count_turn, &r), 0);
	r.rounds = 25;
	r.timer = su_timer_create(su_root_task(r.root), 0);
	r.due = ahead();
	ASSERT_EQ(su_timer_set_at(r.timer, on_timer, &r, r.due), 0);
	su_root_run(r.root);
	EXPECT_EQ(r.fired, r.rounds);
	EXPECT_EQ(r.early, 0);
	/* a wait that ends early turns the loop once more; a zero wait
	 * until the timer is due turns it hundreds of times */
	EXPECT_LE(r.turns, 3 * r.rounds);
	su_timer_destroy(r.timer);
	su_root_destroy(r.root);
	su_deinit();
}

su_time_t minus_us(su_time_t t, long us)
{
	long long v = (long long)t.tv_sec * 1000000 + t.tv_usec - us;
	su_time_t r;
	r.tv_sec = (unsigned long)(v / 1000000);
	r.tv_usec = (unsigned long)(v % 1000000);
	return r;
}

void never_due(su_root_magic_t *, su_timer_t *, su_timer_arg_t *arg)
{
	++*(int *)arg;
}

/* The wait each turn of a loop asks for, taken from the expiry at a given
 * time, so no clock and no load enter: a loop that sleeps less spins up
 * to its timer, one that sleeps more makes every timer late. */
TEST(LoopWait, EachWaitEndsWithinTwoMillisecondsAfterItsTimer)
{
	ASSERT_EQ(su_init(), 0);
	su_root_t *root = su_root_create(NULL);
	ASSERT_NE(root, nullptr);
	su_timer_queue_t *timers = su_task_timers(su_root_task(root));
	ASSERT_NE(timers, nullptr);
	su_timer_t *timer = su_timer_create(su_root_task(root), 0);
	int fired = 0;

	su_duration_t idle = 4321;
	EXPECT_EQ(su_timer_expire(timers, &idle, su_now()), 0);
	EXPECT_EQ(idle, 4321) << "no timer: the loop's own wait stands";

	struct {
		unsigned long due_usec; /* the microseconds of the due time borrow or not */
		long ahead_us;
		su_duration_t asked;   /* the loop's own bound on its wait */
		su_duration_t shorter; /* the wait, when the loop's own is shorter */
	} cases[] = {
		{500000, 7900, SU_WAIT_FOREVER, -1},
		{100, 7900, SU_WAIT_FOREVER, -1},
		{500000, 700, SU_WAIT_FOREVER, -1},
		{300, 700, SU_WAIT_FOREVER, -1},
		{500000, 1, SU_WAIT_FOREVER, -1},
		{500000, 5000, SU_WAIT_FOREVER, -1},
		{0, 5000, SU_WAIT_FOREVER, -1},
		{500000, 999700, SU_WAIT_FOREVER, -1},
		{200, 999700, SU_WAIT_FOREVER, -1},
		{999999, 60000000, SU_WAIT_FOREVER, -1},
		{500000, 7900, 100, -1},
		{500000, 7900, 3, 3},
		{100, 7900, 0, 0},
	};
	for (auto &c : cases) {
		su_time_t due = su_now();
		due.tv_sec += 100;
		due.tv_usec = c.due_usec;
		ASSERT_EQ(su_timer_set_at(timer, never_due, &fired, due), 0);
		su_time_t now = minus_us(due, c.ahead_us);
		su_duration_t wait = c.asked;
		EXPECT_EQ(su_timer_expire(timers, &wait, now), 0);
		SCOPED_TRACE(testing::Message() << "due ." << c.due_usec << ", " << c.ahead_us
						<< " us ahead, asked " << c.asked);
		if (c.shorter >= 0) {
			EXPECT_EQ(wait, c.shorter);
		} else {
			EXPECT_GE(wait * 1000L, c.ahead_us) << "wakes before its timer";
			EXPECT_LT(wait * 1000L, c.ahead_us + 2000) << "wakes late";
		}
		su_timer_reset(timer);
	}
	EXPECT_EQ(fired, 0);

	/* and the timer fires once it is due, not a millisecond early */
	su_time_t due = su_now();
	due.tv_sec += 100;
	ASSERT_EQ(su_timer_set_at(timer, never_due, &fired, due), 0);
	su_duration_t wait = SU_WAIT_FOREVER;
	EXPECT_EQ(su_timer_expire(timers, &wait, minus_us(due, 1)), 0);
	EXPECT_EQ(fired, 0);
	EXPECT_EQ(su_timer_expire(timers, &wait, due), 1);
	EXPECT_EQ(fired, 1);

	su_timer_destroy(timer);
	su_root_destroy(root);
	su_deinit();
}

} // namespace
