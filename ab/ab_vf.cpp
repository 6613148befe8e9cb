/* Voice-frequency chips: coefficient download by wire type and the
 * two-wire/four-wire GPIO lines; the VINETIC driver's last error. */
#include <stdlib.h>
#include <string.h>

#include "ab_int.h"
#include "devio.h"
#include "tapi.h"

static const char gpio_op[] = "dev_gpio_reset";

// ab_err_extra changes only when this request succeeds; otherwise it keeps its earlier value.
void vin_lasterr_get(int fd)
{
	int32_t err = 0;

	if (devio_ioctl(fd, FIO_VINETIC_LASTERR, (unsigned long)&err) == 0)
		ab_err_extra = err;
}

// A null channel or path is rejected before any file is read. The buffer from ab_file_read is
// freed right after the download, whatever its result.
int ab_chan_cram_load(ab_chan_t *chan, const char *path)
{
	vin_bbd_download_t dl;
	unsigned char *buf = NULL;
	size_t len = 0;
	int err;

	if (!chan) {
		ab_err_set(ab_err_BAD_PARAM, "Channel don`t exist");
		return -1;
	}
	if (!path) {
		ab_err_set(ab_err_FILE, "Opening firmware file");
		return -1;
	}
	if (ab_file_read(path, &buf, &len))
		return -1;

	memset(&dl, 0, sizeof(dl));
	dl.buf = buf;
	dl.size = (uint32_t)len;
	err = devio_ioctl(chan->rtp_fd, FIO_VINETIC_BBD_DOWNLOAD, (unsigned long)&dl);
	free(buf);
	if (err) {
		ab_err_set(ab_err_IOCTL, "Initing chan with CRAM (ioctl)");
		return -1;
	}
	return 0;
}

/* GPIO bits of a chip's channels: set for two-wire ports. */
static int gpio_bits_get(ab_t *ab, ab_dev_t *dev, uint16_t *bits)
{
	*bits = 0;
	// Only channels whose parent is dev count. The first channel with a vf type outside the
	// 4WN..2WT range ends the scan with an error, before the chip's GPIO is touched.
	for (int j = 0; j < ab->chans_num; j++) {
		ab_chan_t *chan = &ab->chans[j];

		if (chan->parent != dev)
			continue;
		if (chan->vf_type < ab_chan_vf_type_4WN || chan->vf_type > ab_chan_vf_type_2WT) {
			ab_err_set(ab_err_BAD_PARAM, "%s() ERROR : wrong vf type %d on [%02d]",
				   gpio_op, chan->vf_type, chan->abs_idx);
			return -1;
		}
		if (chan->vf_type == ab_chan_vf_type_2WN || chan->vf_type == ab_chan_vf_type_2WT)
			*bits |= (chan->idx == 1) ? VIN_GPIO_CH1 : VIN_GPIO_CH2;
	}
	return 0;
}

// Runs reserve, configure, set and release in that order. Once the lines are reserved, every
// failure path sends a release before returning -1.
static int gpio_chip_set(ab_dev_t *dev, uint16_t bits)
{
	int fd = dev->cfg_fd;
	vin_gpio_t g;

	memset(&g, 0, sizeof(g));
	g.first = VIN_GPIO_MASK;
	if (devio_ioctl(fd, FIO_VINETIC_GPIO_RESERVE, (unsigned long)&g)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : FIO_VINETIC_GPIO_RESERVE", gpio_op);
		return -1;
	}
	g.first = VIN_GPIO_MASK;
	g.second = VIN_GPIO_MASK;
	if (devio_ioctl(fd, FIO_VINETIC_GPIO_CONFIG, (unsigned long)&g)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : FIO_VINETIC_GPIO_CONFIG", gpio_op);
		devio_ioctl(fd, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g);
		return -1;
	}
	g.first = bits;
	g.second = VIN_GPIO_MASK;
	if (devio_ioctl(fd, FIO_VINETIC_GPIO_SET, (unsigned long)&g)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : FIO_VINETIC_GPIO_SET", gpio_op);
		devio_ioctl(fd, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g);
		return -1;
	}
	if (devio_ioctl(fd, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : FIO_VINETIC_GPIO_RELEASE", gpio_op);
		devio_ioctl(fd, FIO_VINETIC_GPIO_RELEASE, (unsigned long)&g);
		return -1;
	}
	return 0;
}

int dev_gpio_reset(ab_t *ab)
{
	if (!ab) {
		ab_err_set(ab_err_BAD_PARAM, "%s() ERROR : no board set", gpio_op);
		return -1;
	}
	// Non-VF devices are skipped. Chips are handled in order and the first failure returns, so
	// earlier chips keep their new levels.
	for (int k = 0; k < ab->devs_num; k++) {
		ab_dev_t *dev = &ab->devs[k];
		uint16_t bits;

		if (dev->type != ab_dev_type_VF)
			continue;
		if (gpio_bits_get(ab, dev, &bits))
			return -1;
		if (gpio_chip_set(dev, bits))
			return -1;
	}
	return 0;
}
