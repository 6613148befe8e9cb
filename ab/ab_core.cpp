/* Board set: enumeration through the board driver, chip and channel
 * nodes, idle line state; the error report. */
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ab_int.h"
#include "devio.h"
#include "qvatab.h"
#include "sysroot.h"
#include "tapi.h"

// Every failing call overwrites the index and the text together, except the out-of-memory path of
// ab_file_read(), which sets only the index.
int ab_err_idx;
char ab_err_str[AB_ERR_STR_SIZE];
int ab_err_extra;

/* Four boards of four positions: the driver's own limit. */
#define AB_POSITIONS_MAX (QVAB_MAX_BOARDS * QVAB_POSITIONS)

// The index is stored before formatting; vsnprintf cuts a longer message to AB_ERR_STR_SIZE - 1
// characters and always terminates it.
void ab_err_set(int idx, const char *fmt, ...)
{
	va_list ap;

	ab_err_idx = idx;
	va_start(ap, fmt);
	vsnprintf(ab_err_str, sizeof(ab_err_str), fmt, ap);
	va_end(ap);
}

// Each line-control call in ab_line.cpp goes through here on the channel node, passes the driver's
// result on unchanged, and updates its cached state only when this returns 0.
int err_set_ioctl(ab_chan_t *chan, unsigned long request, unsigned long arg, const char *text)
{
	int err = devio_ioctl(chan->rtp_fd, request, arg);
	if (err) {
		ab_err_set(ab_err_IOCTL, "%s", text);
		return err;
	}
	return 0;
}

char *ab_path(const char *path, char *buf, size_t len)
{
	return sysroot_path(path, buf, len);
}

// The path is put under KX_ROOT, then the file is opened, checked to be a regular file and sized
// by seeking to its end. It is rewound and read whole. On any failure the descriptor is closed and
// *buf stays NULL.
int ab_file_read(const char *path, unsigned char **buf, size_t *len)
{
	char fpath[512];
	struct stat st;
	unsigned char *data;
	off_t size;
	size_t got = 0;
	int fd;

	*buf = NULL;
	*len = 0;
	if (!ab_path(path, fpath, sizeof(fpath))) {
		ab_err_set(ab_err_FILE, "Opening firmware file");
		return -1;
	}
	/* not blocking: a FIFO or a device at the path would hang the open
	 * or the read for ever */
	fd = open(fpath, O_RDONLY | O_NONBLOCK);
	if (fd < 0) {
		ab_err_set(ab_err_FILE, "Opening firmware file");
		return -1;
	}
	// A directory or other non-regular node fails here with the reading text, not the opening one.
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		ab_err_set(ab_err_FILE, "Reading firmware file");
		close(fd);
		return -1;
	}
	// The size comes from seeking to the end, so the descriptor must be rewound to offset 0 before
	// the read loop.
	size = lseek(fd, 0, SEEK_END);
	/* the driver's download record holds a 32-bit length */
	if (size < 0 || (uint64_t)size > UINT32_MAX || lseek(fd, 0, SEEK_SET) != 0) {
		ab_err_set(ab_err_FILE, "Reading firmware file");
		close(fd);
		return -1;
	}
	/* An empty file is an empty block, not a failure. */
	data = (unsigned char *)malloc(size > 0 ? (size_t)size : 1);
	if (!data) {
		ab_err_idx = ab_err_MEMORY;
		close(fd);
		return -1;
	}
	// The loop retries after a signal and stops at end of file or on error. For example, a
	// 1000-byte file read as 600 then 400 bytes ends with got 1000. A file that shrinks to 700
	// bytes ends with got 700 and fails below.
	while (got < (size_t)size) {
		ssize_t r = read(fd, data + got, (size_t)size - got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	close(fd);
	if (got != (size_t)size) {
		ab_err_set(ab_err_FILE, "Reading firmware file");
		free(data);
		return -1;
	}
	*buf = data;
	*len = got;
	return 0;
}

/* Opens a node under KX_ROOT; -1 when it cannot be. */
static int node_open(const char *node)
{
	char path[256];

	// When the rooted path does not fit in 256 bytes, nothing is opened and the error report is
	// left to the caller.
	if (!ab_path(node, path, sizeof(path)))
		return -1;
	return devio_open(path, O_RDWR);
}

/* The chip positions the driver reports, in board index order. */
static int positions_get(dev_params_t *pos, int *pos_num)
{
	int fd;
	int count = 0;
	int n = 0;

	// The board driver's node is used only for counting and is closed on every path out of this
	// function.
	fd = node_open("/dev/qvatab");
	if (fd < 0) {
		ab_err_set(ab_err_FILE, "opening board device node");
		return -1;
	}
	if (devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count)) {
		ab_err_set(ab_err_IOCTL, "getting ata boards count info (ioctl)");
		devio_close(fd);
		return -1;
	}
	if (count < 0) {
		ab_err_set(ab_err_BAD_PARAM, "wrong boards count %d", count);
		devio_close(fd);
		return -1;
	}
	// Boards are queried by index from 0. A board reported as absent fails the whole enumeration
	// rather than being skipped.
	for (int i = 0; i < count; i++) {
		board_params_t bp;

		memset(&bp, 0, sizeof(bp));
		bp.index = (unsigned char)i;
		if (devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp)) {
			ab_err_set(ab_err_IOCTL, "QVAB_GET_BOARD_PARAMS");
			devio_close(fd);
			return -1;
		}
		if (!bp.present) {
			ab_err_set(ab_err_IOCTL, "internal error bp is not present");
			devio_close(fd);
			return -1;
		}
		for (int j = 0; j < QVAB_POSITIONS; j++) {
			if (bp.devs[j].type == QVAB_DEV_NONE)
				continue;
			// The check comes before the store, so pos, which has AB_POSITIONS_MAX slots in
			// ab_create(), is never overrun.
			if (n >= AB_POSITIONS_MAX) {
				ab_err_set(ab_err_BAD_PARAM, "too many devices on boards");
				devio_close(fd);
				return -1;
			}
			// Occupied positions are packed in board then position order. Entry n later becomes
			// chip n + 1 in records_build().
			pos[n++] = bp.devs[j];
		}
	}
	devio_close(fd);
	*pos_num = n;
	return 0;
}

// Any kind other than FXO or FXS, including kinds not listed here, is treated as a voice-frequency
// chip.
static int dev_type_of(unsigned int kind)
{
	switch (kind) {
	case QVAB_DEV_FXO:
		return ab_dev_type_FXO;
	case QVAB_DEV_FXS:
		return ab_dev_type_FXS;
	default:
		return ab_dev_type_VF;
	}
}

/* Idle line state by chip kind; results are ignored, the cache is set
 * whatever they are. */
static void chan_idle_set(ab_chan_t *chan)
{
	// Fields not set for a chip kind keep their calloc zeros, which equal DISABLED, MUTE and
	// ONHOOK.
	int fd = chan->rtp_fd;

	switch (chan->parent->type) {
	case ab_dev_type_FXS:
		devio_ioctl(fd, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_STANDBY);
		chan->linefeed = ab_chan_linefeed_STANDBY;
		devio_ioctl(fd, IFX_TAPI_RING_STOP, 0);
		chan->ring = ab_chan_ring_MUTE;
		devio_ioctl(fd, IFX_TAPI_TONE_LOCAL_PLAY, 0);
		chan->tone = ab_chan_tone_MUTE;
		break;
	case ab_dev_type_FXO:
		devio_ioctl(fd, IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_ONHOOK);
		chan->hook = ab_chan_hook_ONHOOK;
		break;
	default:
		// The VF case passes through standby on its way to active, the same order
		// ab_line_feed_set() keeps when leaving the disabled state.
		devio_ioctl(fd, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_STANDBY);
		devio_ioctl(fd, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_ACTIVE);
		chan->linefeed = ab_chan_linefeed_ACTIVE;
		devio_ioctl(fd, IFX_TAPI_RING_STOP, 0);
		chan->ring = ab_chan_ring_MUTE;
		devio_ioctl(fd, IFX_TAPI_TONE_LOCAL_PLAY, 0);
		chan->tone = ab_chan_tone_MUTE;
		break;
	}
}

/* Chip and channel records over the positions; the board set is left
 * for ab_destroy() on failure. */
static int records_build(ab_t *ab, const dev_params_t *pos)
{
	char node[32];

	// Chips are numbered from 1 in position order, so k = 0 opens /dev/vin10 and k = 1 opens
	// /dev/vin20.
	for (int k = 0; k < ab->devs_num; k++) {
		ab_dev_t *dev = &ab->devs[k];

		dev->idx = k + 1;
		dev->parent = ab;
		snprintf(node, sizeof(node), "/dev/vin%d0", dev->idx);
		dev->cfg_fd = node_open(node);
		if (dev->cfg_fd < 0) {
			ab_err_set(ab_err_FILE, "opening vinetic device node");
			return -1;
		}
		dev->type = dev_type_of(pos[k].type);
	}
	// Record j belongs to chip j / 2. Even j takes chip channel 2 and the even port; odd j takes
	// chip channel 1 and the odd port. For example, j = 3 opens /dev/vin21 with pos[1].odd_port.
	for (int j = 0; j < ab->chans_num; j++) {
		ab_chan_t *chan = &ab->chans[j];
		int k = j / 2;
		ab_dev_t *dev = &ab->devs[k];
		unsigned int port;

		chan->idx = (j % 2 == 0) ? 2 : 1;
		chan->parent = dev;
		snprintf(node, sizeof(node), "/dev/vin%d%d", dev->idx, chan->idx);
		chan->rtp_fd = node_open(node);
		if (chan->rtp_fd < 0) {
			ab_err_set(ab_err_FILE, "opening vinetic channel node");
			return -1;
		}
		port = (j % 2 == 0) ? pos[k].even_port : pos[k].odd_port;
		// The port indexes pchans, so it is checked before the store. If two positions report the
		// same port, the later channel takes the slot.
		if (port >= AB_PORTS_MAX) {
			ab_err_set(ab_err_BAD_PARAM, "too many channels on boards");
			return -1;
		}
		chan->abs_idx = (uint8_t)port;
		ab->pchans[port] = chan;
		// This runs once per channel, so each chip's pending events are drained twice. Both
		// results are ignored.
		chan_idle_set(chan);
		ab_dev_events_drain(dev);
	}
	return 0;
}

// The order is enumerate, allocate, mark descriptors as none, then build. Every failure after
// allocation destroys the partial set and returns NULL with the error report set.
ab_t *ab_create(void)
{
	dev_params_t pos[AB_POSITIONS_MAX];
	int pos_num = 0;
	ab_t *ab;

	if (positions_get(pos, &pos_num))
		return NULL;

	ab = (ab_t *)calloc(1, sizeof(*ab));
	if (!ab) {
		ab_err_set(ab_err_MEMORY, "Not enough memory for ab");
		return NULL;
	}
	ab->devs_num = pos_num;
	ab->chans_num = 2 * pos_num;
	ab->chans_per_dev = 2;
	// With no chips, the set is destroyed before any array is allocated; ab_destroy() skips NULL
	// arrays.
	if (pos_num == 0) {
		ab_err_set(ab_err_BAD_PARAM, "devices or channels number is zero");
		ab_destroy(&ab);
		return NULL;
	}
	ab->chans = (ab_chan_t *)calloc((size_t)ab->chans_num, sizeof(ab_chan_t));
	ab->devs = (ab_dev_t *)calloc((size_t)ab->devs_num, sizeof(ab_dev_t));
	/* Nothing is open yet: only a negative descriptor is "none".  Set
	 * before the check, so that ab_destroy() of a half-allocated set
	 * does not close descriptor 0. */
	for (int k = 0; ab->devs && k < ab->devs_num; k++)
		ab->devs[k].cfg_fd = -1;
	for (int j = 0; ab->chans && j < ab->chans_num; j++)
		ab->chans[j].rtp_fd = -1;
	if (!ab->chans || !ab->devs) {
		ab_err_set(ab_err_MEMORY, "no memory for chans or devs structures");
		ab_destroy(&ab);
		return NULL;
	}

	if (records_build(ab, pos)) {
		ab_destroy(&ab);
		return NULL;
	}
	return ab;
}

// Only non-negative descriptors are closed, so this also takes down a set that ab_create() left
// half built.
void ab_destroy(ab_t **ab)
{
	ab_t *a;

	if (!ab || !*ab)
		return;
	a = *ab;
	if (a->chans) {
		for (int j = 0; j < a->chans_num; j++)
			if (a->chans[j].rtp_fd >= 0)
				devio_close(a->chans[j].rtp_fd);
		free(a->chans);
	}
	if (a->devs) {
		for (int k = 0; k < a->devs_num; k++)
			if (a->devs[k].cfg_fd >= 0)
				devio_close(a->devs[k].cfg_fd);
		free(a->devs);
	}
	free(a);
}
