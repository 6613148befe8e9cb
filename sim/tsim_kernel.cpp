/* /dev/qvatab through the real board driver drv_qvatab, running on the
 * kernel stand-in (telsim --kernel): the simulated boards are put on the
 * stand-in's PCI bus, and the board node's requests, the module loads and
 * the /proc files are the driver's own. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <kx/kx.h>

#include "qvatab.h"
#include "qvatab_host.h"
#include "tsim.h"

int tsim_kernel_start(tsim *s, std::string *err)
{
	std::vector<qvab_board> b(s->boards.size());
	for (size_t i = 0; i < s->boards.size(); i++) {
		b[i].slot = s->boards[i].slot;
		b[i].subsystem_id = s->boards[i].subsys;
		b[i].irq = s->boards[i].irq;
		b[i].mem = s->boards[i].mem;
	}
	int r = qvab_host_start(b.data(), (int)b.size());
	if (r < 0) {
		*err = std::string("board driver did not load: ") + strerror(-r);
		return -1;
	}
	s->kernel = true;
	return 0;
}

/* Faults of the driver since the last check, counted for the exit status
 * (the stand-in has written its "kx:" lines on stderr, the simulator's
 * log). */
static int tsim_kernel_check(tsim *s)
{
	int n = kx_bugs_take() + kx_leaks_take();
	s->kernel_faults += n;
	return n;
}

int tsim_kernel_stop(tsim *s)
{
	if (!s->kernel)
		return s->kernel_faults;
	tsim_kernel_check(s);
	int n = qvab_host_stop();
	if (n > 0) {
		fprintf(stderr, "telsim: kernel: %d BUG reports or leftovers at the end\n", n);
		s->kernel_faults += n;
	}
	s->kernel = false;
	return s->kernel_faults;
}

void tsim_kernel_request(tsim *s, uint32_t request, const std::vector<uint8_t> &pl,
			 tsim_req_result *res)
{
	std::vector<uint8_t> buf(pl);
	int err = 0;
	/* unknown requests reach the driver too: it refuses them itself */
	res->result =
		qvab_host_ioctl(request, buf.empty() ? nullptr : buf.data(), buf.size(), &err);
	res->err = err;
	if (res->result == 0)
		res->out = buf;
	tsim_kernel_check(s);
}

/* An unload that leaves resources behind, or a BUG on the way, is a
 * failed modprobe: the module is gone, the fault is not hidden. */
int tsim_kernel_modprobe(tsim *s, bool load)
{
	int r = load ? qvab_host_load() : qvab_host_unload();
	int faults = tsim_kernel_check(s);
	return r != 0 || faults ? -1 : 0;
}

bool tsim_kernel_loaded(void)
{
	return qvab_host_loaded();
}

int tsim_kernel_major(void)
{
	return qvab_host_major();
}

int tsim_kernel_proc(const char *name, std::string *out)
{
	return qvab_host_proc_read(name, out);
}

std::string tsim_kernel_log(void)
{
	return qvab_host_log();
}

/* Boards in the driver's index order, so that chips are numbered as the
 * board library will number them from the driver's answers. */
int tsim_kernel_order(tsim *s)
{
	int32_t count = 0;
	int err = 0;
	if (qvab_host_ioctl(QVAB_GET_BOARDS_COUNT, &count, sizeof(count), &err) < 0)
		return 0; /* driver not loaded: keep the given order */
	std::vector<tsim_board> order;
	std::vector<bool> taken(s->boards.size(), false);
	for (int i = 0; i < count && i < 256; i++) {
		board_params_t bp;
		memset(&bp, 0, sizeof(bp));
		bp.index = (unsigned char)i;
		if (qvab_host_ioctl(QVAB_GET_BOARD_PARAMS, &bp, sizeof(bp), &err) < 0 ||
		    !bp.present)
			continue;
		for (size_t b = 0; b < s->boards.size(); b++) {
			unsigned first = ((unsigned)s->boards[b].slot * 8u - 16u) & 0xFFu;
			if (!taken[b] && bp.devs[0].even_port == first) {
				taken[b] = true;
				order.push_back(s->boards[b]);
				break;
			}
		}
	}
	for (size_t b = 0; b < s->boards.size(); b++)
		if (!taken[b])
			order.push_back(s->boards[b]);
	s->boards = order;
	return 0;
}

int tsim_kernel_remove_board(int slot)
{
	return qvab_host_remove_board(slot);
}
