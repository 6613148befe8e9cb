/* Pulse dialling into FXO lines.  Each digit is dialled by a short-lived
 * child at real-time priority, so the daemon never waits for the line;
 * the child's end moves the port's queue on.  SIGCHLD stays blocked in
 * every thread and is read from a signalfd in the event loop, so the
 * queue is only ever touched from the loop. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sofia-sip/su_debug.h>
#include <sofia-sip/su_wait.h>

#include "kelp_atab.h"
#include "kelp_conf.h"
#include "kelp_ua_ext.h"

#define KELP_PD_GAIN -24

ab_t *g_pulse_ab;

static int s_sig_fd = -1;
static su_root_t *s_sig_root;
static pid_t s_child[KELP_CHANS_MAX];

/* Before main and so before any thread: every thread inherits the mask,
 * and a child that ends before the loop listens stays pending. */
__attribute__((constructor)) static void pulse_block_sigchld(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	pthread_sigmask(SIG_BLOCK, &set, NULL);
}

static void restore_gain(ab_chan_t *chan)
{
	rtp_prms_record const *r = &g_config.rtp_prms[chan->abs_idx % KELP_CHANS_MAX];
	ab_media_volume_set(chan, r->enc_gain, r->dec_gain);
}

static int pulse_listen(kelp_t *kelp)
{
	if (s_sig_fd >= 0 && s_sig_root == kelp->root)
		return 0;
	/* an ignored SIGCHLD would reap the children before we see them */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = SIG_DFL;
	sa.sa_flags = SA_NOCLDSTOP;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGCHLD, &sa, NULL);

	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	pthread_sigmask(SIG_BLOCK, &set, NULL);
	int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
	if (fd < 0) {
		SU_DEBUG_1(("%s(): signalfd: %s\n", __func__, strerror(errno)));
		return -1;
	}
	su_wait_t w[1];
	if (su_wait_create(w, fd, SU_WAIT_IN) ||
	    su_root_register(kelp->root, w, kelp_pulse_dial_reaped, NULL, 0) == -1) {
		SU_DEBUG_1(("%s(): %s\n", __func__, "can`t wait for dialling children"));
		su_wait_destroy(w);
		close(fd);
		return -1;
	}
	s_sig_fd = fd;
	s_sig_root = kelp->root;
	return 0;
}

/* The digit at the head of the port's queue, in a child. */
int kelp_pulse_dial_next(ab_chan_t *chan, int mode)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	while (ctx && ctx->pd_rd != ctx->pd_wr) {
		ab_media_volume_set(chan, KELP_PD_GAIN,
				    g_config.rtp_prms[chan->abs_idx % KELP_CHANS_MAX].dec_gain);
		char digit = ctx->pd_queue[ctx->pd_rd];
		pid_t pid = fork();
		if (pid == 0) {
			struct sched_param sp;
			memset(&sp, 0, sizeof(sp));
			sp.sched_priority = sched_get_priority_max(SCHED_RR);
			if (sched_setscheduler(0, SCHED_RR, &sp))
				SU_DEBUG_2((
					"ERROR Can`t set highest RR sched priority for p-dialing: %s\n",
					strerror(errno)));
			ab_line_dial(chan, 1, &digit, 0, 0, (char)mode);
			_exit(chan->abs_idx);
		}
		if (pid > 0) {
			s_child[chan->abs_idx % KELP_CHANS_MAX] = pid;
			return 0;
		}
		/* no child: nothing would move the queue on, so the digit goes */
		SU_DEBUG_2(("ERROR Can`t fork for dial\n"));
		SU_DEBUG_2(("[%02d] digit '%c' not dialled\n", chan->abs_idx, digit));
		restore_gain(chan);
		ctx->pd_rd = (ctx->pd_rd + 1) % KELP_PD_QUEUE_LEN;
	}
	return -1;
}

int kelp_pulse_dial_put(kelp_t *kelp, ab_chan_t *chan, char digit, int put)
{
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!kelp || !ctx || chan->abs_idx >= KELP_CHANS_MAX)
		return -1;
	int next = (ctx->pd_wr + 1) % KELP_PD_QUEUE_LEN;
	if (next == ctx->pd_rd) {
		SU_DEBUG_2(("[%02d] pulse dial queue full, digit '%c' dropped\n", chan->abs_idx,
			    digit));
		return -1;
	}
	if (pulse_listen(kelp)) {
		SU_DEBUG_2(("[%02d] digit '%c' not dialled\n", chan->abs_idx, digit));
		return -1;
	}
	int was_empty = ctx->pd_wr == ctx->pd_rd;
	ctx->pd_queue[ctx->pd_wr] = digit;
	g_pulse_ab = kelp->ab;
	ctx->pd_wr = next;
	if (was_empty)
		return kelp_pulse_dial_next(chan, put) ? -1 : 0;
	return 0;
}

/* One child ended: the next digit of its port. */
static void pulse_child_ended(pid_t pid, int status)
{
	if (!WIFEXITED(status))
		return;
	int port = WEXITSTATUS(status);
	if (port < 0 || port >= KELP_CHANS_MAX || s_child[port] != pid || !g_pulse_ab)
		return;
	s_child[port] = 0;
	ab_chan_t *chan = g_pulse_ab->pchans[port];
	kelp_chan_t *ctx = kelp_chan_ctx(chan);
	if (!ctx || ctx->pd_rd == ctx->pd_wr)
		return;
	ctx->pd_rd = (ctx->pd_rd + 1) % KELP_PD_QUEUE_LEN;
	restore_gain(chan);
	if (ctx->pd_rd != ctx->pd_wr)
		kelp_pulse_dial_next(chan, 1);
}

int kelp_pulse_dial_reaped(su_root_magic_t *root_ctx, su_wait_t *w, su_wakeup_arg_t *arg)
{
	(void)root_ctx;
	(void)w;
	(void)arg;
	struct signalfd_siginfo si;
	/* one signal may stand for several ended children */
	while (read(s_sig_fd, &si, sizeof(si)) == (ssize_t)sizeof(si))
		;
	int status;
	pid_t pid;
	while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
		pulse_child_ended(pid, status);
	return 0;
}
