/* The stack's event loop, with kelp's rounding of the time to its next
 * timer: each wait sleeps until the timer is due, none turns the loop on
 * the spot, and no timer fires before it is due. */
#include <gtest/gtest.h>

#include <sofia-sip/su.h>
#include <sofia-sip/su_time.h>
#include <sofia-sip/su_wait.h>

namespace {

const su_duration_t TIMER_MS = 7;

struct timer_run {
	su_root_t *root;
	su_timer_t *timer;
	su_time_t due; /* no earlier than the timer's own time */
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
	r->due = su_time_add(su_now(), TIMER_MS);
	su_timer_set(t, on_timer, r);
}

TEST(LoopWait, EachTimerCostsAWaitOrTwoNotASpin)
{
	ASSERT_EQ(su_init(), 0);
	timer_run r = {};
	r.root = su_root_create(NULL);
	ASSERT_NE(r.root, nullptr);
	ASSERT_EQ(su_root_add_prepoll(r.root, count_turn, &r), 0);
	r.rounds = 25;
	r.timer = su_timer_create(su_root_task(r.root), TIMER_MS);
	r.due = su_time_add(su_now(), TIMER_MS);
	ASSERT_EQ(su_timer_set(r.timer, on_timer, &r), 0);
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
