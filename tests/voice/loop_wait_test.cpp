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

} // namespace
