/* Hardware bring-up: driver reload, device nodes, firmware and basic
 * settings of every chip and channel. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ab_int.h"
#include "devio.h"
#include "qvatab.h"
#include "tapi.h"


// Chip nodes use this major number, with minor 10 * n for chip n's node and 10 * n + c for its
// channel c.
#define VIN_MAJOR 121
#define NODE_NAME_MAX 50

// cram_idx_get() adds the VF type 0 to 3 to FW_CRAM_VFN4, so the four VF entries must stay in
// ab_chan_vf_type_e order, and fw_files must follow this enum entry by entry.
enum fw_idx {
	FW_PRAM = 0,
	FW_DRAM,
	FW_CRAM_FXS,
	FW_CRAM_FXO,
	FW_CRAM_VFN4, /* VF types 0..3 follow in order */
	FW_CRAM_VFN2,
	FW_CRAM_VFT4,
	FW_CRAM_VFT2,
	FW_NUM
};

static const char *const fw_files[FW_NUM] = {
	"/lib/firmware/pramfw.bin",      "/lib/firmware/dramfw.bin",
	"/lib/firmware/cramfw_fxs.bin",  "/lib/firmware/cramfw_fxo.bin",
	"/lib/firmware/cramfw_vfn4.bin", "/lib/firmware/cramfw_vfn2.bin",
	"/lib/firmware/cramfw_vft4.bin", "/lib/firmware/cramfw_vft2.bin",
};

// One cached firmware file; loaded becomes 1 only after the whole file has been read into buf.
struct fw_pair {
	unsigned char *buf;
	size_t len;
	int loaded;
};

/* Process-wide state of the bring-up; the counters are never reset. */
static int hw_flags;
// The caller's table is kept, not copied, and is read by cram_idx_get() only while
// ab_hardware_init() runs.
static const int *hw_vf_types;
// Board count seen by the first board_iterator() call, which later calls must match. 0 means not
// yet recorded, so a first count of 0 is never fixed.
static int hw_first_count;
// Chips whose nodes exist; the next chip gets number hw_node_counter + 1.
static int hw_node_counter;
// Chips already initialised. It gives the next chip's node number and is the base of the FXO DAA
// number in chan_setup().
static int hw_init_counter;
static struct fw_pair hw_fw[FW_NUM];

static int fw_file_read(struct fw_pair *fw, const char *path)
{
	fw->loaded = 0;
	if (ab_file_read(path, &fw->buf, &fw->len))
		return -1;
	fw->loaded = 1;
	return 0;
}

// Each file is read at most once per bring-up, and every chip and channel shares the buffer.
static int fw_get(int idx)
{
	if (hw_fw[idx].loaded)
		return 0;
	return fw_file_read(&hw_fw[idx], fw_files[idx]);
}

// Buffers are freed and the records zeroed, so a later bring-up reads the files again.
static void fw_buffers_free(void)
{
	for (int i = 0; i < FW_NUM; i++) {
		free(hw_fw[i].buf);
		memset(&hw_fw[i], 0, sizeof(hw_fw[i]));
	}
}

static int hw_path(const char *path, char *buf, size_t len)
{
	return ab_path(path, buf, len) ? 0 : -1;
}

static int voip_in_slots(void)
{
	// A nonzero exit status from the shell, meaning grep found no matching line in /proc/pci, is
	// reported as no boards.
	if (devio_system("cat /proc/pci | grep 0055:009c > /dev/null || exit 1")) {
		ab_err_set(ab_err_NO_BOARDS, "%s() ERROR : can`t find modules", "voip_in_slots");
		return -1;
	}
	return 0;
}

// A path that does not fit is reported as ENAMETOOLONG, so callers' strerror(errno) text stays
// meaningful.
static int node_create(const char *node, unsigned int major, unsigned int minor)
{
	char path[256];

	if (hw_path(node, path, sizeof(path))) {
		errno = ENAMETOOLONG;
		return -1;
	}
	return devio_mknod(path, S_IFCHR | 0664, makedev(major, minor));
}

typedef int (*board_func_t)(board_params_t *bp);

// The count is fetched and checked against the first one seen, then func is called on each board
// in index order. The loop stops at the first failure, and the node is closed on every path.
static int board_iterator(board_func_t func)
{
	static const char name[] = "board_iterator";
	char path[256];
	int count = 0;
	int fd;
	int err = 0;

	if (hw_path("/dev/qvatab", path, sizeof(path)) || (fd = devio_open(path, O_RDWR)) < 0) {
		ab_err_set(ab_err_FILE, "%s() ERROR : drv_qvatab dev file open", name);
		return -1;
	}
	if (devio_ioctl(fd, QVAB_GET_BOARDS_COUNT, (unsigned long)&count)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : QVAB_GET_BOARDS_COUNT ioctl", name);
		devio_close(fd);
		return -1;
	}
	if (hw_first_count == 0) {
		hw_first_count = count;
	} else if (count != hw_first_count) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : count of boards changed", name);
		devio_close(fd);
		return -1;
	}
	for (int i = 0; i < count && !err; i++) {
		board_params_t bp;

		memset(&bp, 0, sizeof(bp));
		bp.index = (unsigned char)i;
		if (devio_ioctl(fd, QVAB_GET_BOARD_PARAMS, (unsigned long)&bp)) {
			ab_err_set(ab_err_IOCTL, "%s() ERROR : QVAB_GET_BOARD_PARAMS (ioctl)",
				   name);
			err = -1;
		} else if (!bp.present || bp.changed) {
			ab_err_set(ab_err_IOCTL,
				   "%s() ERROR : QVAB_GET_BOARD_PARAMS boards count "
				   "changed",
				   name);
			err = -1;
		} else if (func(&bp)) {
			err = -1;
		}
	}
	devio_close(fd);
	return err;
}

// The first chip (n = 1) gets /dev/vin10, /dev/vin11 and /dev/vin12 with minors 10, 11 and 12. The
// counter advances only after all three nodes exist.
static int create_vin_board(board_params_t *bp)
{
	static const char name[] = "create_vin_board";
	char node[NODE_NAME_MAX + 1];

	for (int j = 0; j < QVAB_POSITIONS; j++) {
		int n;

		if (bp->devs[j].type == QVAB_DEV_NONE)
			continue;
		n = hw_node_counter + 1;
		snprintf(node, sizeof(node), "%s%d0", "/dev/vin", n);
		if (node_create(node, VIN_MAJOR, (unsigned int)(10 * n))) {
			ab_err_set(ab_err_IOCTL, "%s() ERROR : drv_vinetic dev file create :%s",
				   name, strerror(errno));
			return -1;
		}
		for (int c = 1; c <= 2; c++) {
			snprintf(node, sizeof(node), "%s%d%d", "/dev/vin", n, c);
			if (node_create(node, VIN_MAJOR, (unsigned int)(10 * n + c))) {
				ab_err_set(ab_err_IOCTL,
					   "%s() ERROR : drv_vinetic chan file "
					   "create :%s",
					   name, strerror(errno));
				return -1;
			}
		}
		hw_node_counter++;
	}
	return 0;
}

/* Request on a bring-up node; a failure fetches the driver's error. */
static int hw_request(int fd, unsigned long req, unsigned long arg, const char *text)
{
	// The driver's last error is fetched after the text is set.
	if (devio_ioctl(fd, req, arg)) {
		ab_err_set(ab_err_IOCTL, "%s", text);
		vin_lasterr_get(fd);
		return -1;
	}
	return 0;
}

// The chip is reset before it is given the position's access mode, its base address and the
// board's IRQ. The node is closed on every path.
static int basicdev_init(int n, const dev_params_t *pos, const board_params_t *bp)
{
	static const char name[] = "basicdev_init";
	char node[NODE_NAME_MAX + 1];
	char path[256];
	char text[AB_ERR_STR_SIZE];
	vin_basicdev_t bd;
	int fd = -1;

	snprintf(node, sizeof(node), "/dev/vin%d0", n);
	if (!hw_path(node, path, sizeof(path)))
		fd = devio_open(path, O_RDWR);
	if (fd < 0) {
		ab_err_set(ab_err_FILE, "%s() opening vinetic device node '%s'", name, node);
		return -1;
	}
	snprintf(text, sizeof(text), "%s() device reset fails (ioctl)", name);
	if (hw_request(fd, FIO_VINETIC_DEV_RESET, 0, text)) {
		devio_close(fd);
		return -1;
	}
	memset(&bd, 0, sizeof(bd));
	bd.access_mode = pos->access_mode;
	bd.base_addr = pos->base_addr;
	bd.irq = bp->irq;
	snprintf(text, sizeof(text), "%s() BasicDev init fails (ioctl)", name);
	if (hw_request(fd, FIO_VINETIC_BASICDEV_INIT, (unsigned long)&bd, text)) {
		devio_close(fd);
		return -1;
	}
	devio_close(fd);
	return 0;
}

/* Coefficient file of a channel by chip kind and the port's VF type. */
static int cram_idx_get(unsigned int kind, int port, int *idx)
{
	int vf;

	// FXS and FXO chips use one fixed coefficient file, and their port is never checked.
	switch (kind) {
	case QVAB_DEV_FXS:
		*idx = FW_CRAM_FXS;
		return 0;
	case QVAB_DEV_FXO:
		*idx = FW_CRAM_FXO;
		return 0;
	default:
		break;
	}
	if (port < 0 || port >= AB_PORTS_MAX) {
		ab_err_set(ab_err_BAD_PARAM, "%s() ERROR : port %d out of range", "chan_init",
			   port);
		return -1;
	}
	// Without a table, every VF port gets type 0. A value of 2 selects FW_CRAM_VFT4.
	vf = hw_vf_types ? hw_vf_types[port] : 0;
	if (vf < ab_chan_vf_type_4WN || vf > ab_chan_vf_type_2WT) {
		ab_err_set(ab_err_BAD_PARAM, "%s() ERROR : wrong vf type %d on [%02d]", "chan_init",
			   vf, port);
		return -1;
	}
	*idx = FW_CRAM_VFN4 + vf;
	return 0;
}

// The channel is initialised with the program, data and coefficient images, the coefficient image
// is downloaded again, then the line type and phone data mapping are set. A VF channel stops after
// the mapping; FXS and FXO continue with signal detection and end by enabling fax detection.
static int chan_setup(int fd, int c, unsigned int kind, int cram)
{
	static const char name[] = "chan_init";
	char text[AB_ERR_STR_SIZE];
	tapi_fw_block_t fw;
	tapi_ch_init_t init;
	vin_bbd_download_t dl;
	tapi_line_type_t lt;
	tapi_map_data_t map;
	tapi_sig_t sig;

	memset(&fw, 0, sizeof(fw));
	fw.pram = hw_fw[FW_PRAM].buf;
	fw.pram_size = (uint32_t)hw_fw[FW_PRAM].len;
	fw.dram = hw_fw[FW_DRAM].buf;
	fw.dram_size = (uint32_t)hw_fw[FW_DRAM].len;
	fw.cram = hw_fw[cram].buf;
	fw.cram_size = (uint32_t)hw_fw[cram].len;
	memset(&init, 0, sizeof(init));
	init.mode = 1;
	init.fw = &fw;
	snprintf(text, sizeof(text), "%s() initilizing channel with firmware (ioctl)", name);
	if (hw_request(fd, IFX_TAPI_CH_INIT, (unsigned long)&init, text))
		return -1;

	memset(&dl, 0, sizeof(dl));
	dl.buf = hw_fw[cram].buf;
	dl.size = (uint32_t)hw_fw[cram].len;
	snprintf(text, sizeof(text), "%s() initilizing channel(bbd) with firmware (ioctl)", name);
	if (hw_request(fd, FIO_VINETIC_BBD_DOWNLOAD, (unsigned long)&dl, text))
		return -1;

	memset(&lt, 0, sizeof(lt));
	if (kind == QVAB_DEV_FXS) {
		lt.type = IFX_TAPI_LINE_TYPE_FXS;
	} else if (kind == QVAB_DEV_FXO) {
		lt.type = IFX_TAPI_LINE_TYPE_FXO;
		// The DAA number counts FXO channels over the chips initialised so far. The third chip
		// (counter 2) gets 4 on channel 1 and 5 on channel 2.
		lt.daa = (uint8_t)(2 * hw_init_counter + c - 1);
	} else {
		lt.type = IFX_TAPI_LINE_TYPE_VF;
	}
	if (hw_request(fd, IFX_TAPI_LINE_TYPE_SET, (unsigned long)&lt,
		       "setting channel type (ioctl)"))
		return -1;

	memset(&map, 0, sizeof(map));
	map.ch = (uint8_t)(c - 1);
	map.type = IFX_TAPI_MAP_DATA_TYPE_PHONE;
	if (hw_request(fd, IFX_TAPI_MAP_DATA_ADD, (unsigned long)&map,
		       "mapping channel to it`s own data (ioctl)"))
		return -1;

	if (kind == QVAB_DEV_FXS) {
		tapi_ring_cadence_t cad;

		memset(&sig, 0, sizeof(sig));
		sig.sig = IFX_TAPI_SIG_DTMF_ALM;
		if (hw_request(fd, IFX_TAPI_SIG_DETECT_ENABLE, (unsigned long)&sig,
			       "trying to enable DTMF ALM signal detection (ioctl)"))
			return -1;
		memset(&cad, 0, sizeof(cad));
		cad.data[0] = 0xFF;
		cad.data[1] = 0xFF;
		cad.data[2] = 0xF0;
		cad.bits = 80;
		if (hw_request(fd, IFX_TAPI_RING_CADENCE_HR_SET, (unsigned long)&cad,
			       "trying to configure ring cadence (ioctl)"))
			return -1;
	} else if (kind == QVAB_DEV_FXO) {
		uint32_t osi = 600;

		memset(&sig, 0, sizeof(sig));
		sig.sig = IFX_TAPI_SIG_DTMF_ALM;
		if (hw_request(fd, IFX_TAPI_SIG_DETECT_DISABLE, (unsigned long)&sig,
			       "trying to disable DTMF ALM signal detection (ioctl)"))
			return -1;
		if (hw_request(fd, IFX_TAPI_FXO_OSI_CFG_SET, (unsigned long)&osi,
			       "trying to set OSI timing (ioctl)"))
			return -1;
	} else {
		return 0;
	}
	memset(&sig, 0, sizeof(sig));
	sig.sig = IFX_TAPI_SIG_FAX;
	return hw_request(fd, IFX_TAPI_SIG_DETECT_ENABLE, (unsigned long)&sig,
			  "trying to enable FAX signal detection (ioctl)");
}

static int chan_init(int n, const dev_params_t *pos)
{
	for (int c = 1; c <= 2; c++) {
		// Chip channel 1 takes the odd port and channel 2 the even one, as records_build() pairs
		// them.
		int port = (c == 1) ? pos->odd_port : pos->even_port;
		char node[NODE_NAME_MAX + 1];
		char path[256];
		int fd = -1;
		int cram;
		int err;

		snprintf(node, sizeof(node), "/dev/vin%d%d", n, c);
		if (!hw_path(node, path, sizeof(path)))
			fd = devio_open(path, O_RDWR);
		if (fd < 0) {
			ab_err_set(ab_err_FILE, "%s() opening vinetic channel node", "chan_init");
			return -1;
		}
		// The coefficient index is checked first, so a bad VF type fails before any firmware file
		// is read.
		if (cram_idx_get(pos->type, port, &cram) || fw_get(FW_PRAM) || fw_get(FW_DRAM) ||
		    fw_get(cram)) {
			devio_close(fd);
			return -1;
		}
		err = chan_setup(fd, c, pos->type, cram);
		devio_close(fd);
		if (err)
			return -1;
	}
	return 0;
}

static int board_init(board_params_t *bp)
{
	for (int j = 0; j < QVAB_POSITIONS; j++) {
		const dev_params_t *pos = &bp->devs[j];
		int n;

		if (pos->type == QVAB_DEV_NONE)
			continue;
		// The counter advances even when both steps are skipped, so n keeps matching the node
		// numbers that create_vin_board() gave in the same board order.
		n = hw_init_counter + 1;
		if (!(hw_flags & AB_HW_SKIP_BASICDEV_INIT) && basicdev_init(n, pos, bp))
			return -1;
		if (!(hw_flags & AB_HW_SKIP_CHAN_INIT) && chan_init(n, pos))
			return -1;
		hw_init_counter++;
	}
	return 0;
}

// At most 20 bytes are read and parsed as decimal. "254\n" gives 254, because strtol stops at the
// newline. Values outside 1 to 4095 are rejected.
static int major_read(int *major)
{
	static const char name[] = "load_modules";
	char path[256];
	char buf[21];
	ssize_t r;
	char *end;
	long v;
	int fd = -1;

	if (!hw_path("/proc/driver/qvatab/major", path, sizeof(path)))
		fd = open(path, O_RDONLY);
	if (fd < 0) {
		ab_err_set(ab_err_FILE, "%s() ERROR : drv_qvatab major file open", name);
		return -1;
	}
	do {
		r = read(fd, buf, sizeof(buf) - 1);
	} while (r < 0 && errno == EINTR);
	if (r < 0) {
		int e = errno;
		close(fd);
		ab_err_set(ab_err_IOCTL, "%s() ERROR : reading drv_qvatab major file : \n\t%s",
			   name, strerror(e));
		return -1;
	}
	close(fd);
	if (r == 0) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : drv_qvatab major file empty", name);
		return -1;
	}
	buf[r] = '\0';
	errno = 0;
	v = strtol(buf, &end, 10);
	if (end == buf || errno || v <= 0 || v > 4095) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : drv_qvatab major file holds no number",
			   name);
		return -1;
	}
	*major = (int)v;
	return 0;
}

// Unload results are ignored. The board driver is loaded first because its major number is needed
// for /dev/qvatab, and board_iterator() needs that node to make the chip nodes last.
static int load_modules(void)
{
	static const char name[] = "load_modules";
	static const char *const unload[] = {
		"modprobe -r drv_qvatab", "modprobe -r drv_daa", "modprobe -r drv_vinetic",
		"modprobe -r drv_tapi",   "rm -f /dev/vin*",
	};
	static const char *const load[][2] = {
		{"modprobe drv_tapi", "drv_tapi"},
		{"modprobe drv_vinetic", "drv_vinetic"},
		{"modprobe drv_daa", "drv_daa"},
	};
	char path[256];
	int major = 0;

	for (size_t i = 0; i < sizeof(unload) / sizeof(unload[0]); i++)
		devio_system(unload[i]);
	if (!hw_path("/dev/qvatab", path, sizeof(path)))
		unlink(path);

	if (devio_system("modprobe drv_qvatab")) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : drv_qvatab load", name);
		return -1;
	}
	if (major_read(&major))
		return -1;
	if (node_create("/dev/qvatab", (unsigned int)major, 0)) {
		ab_err_set(ab_err_IOCTL, "%s() ERROR : drv_qvatab dev file create :%s", name,
			   strerror(errno));
		return -1;
	}
	for (size_t i = 0; i < sizeof(load) / sizeof(load[0]); i++) {
		if (devio_system(load[i][0])) {
			ab_err_set(ab_err_IOCTL, "%s() ERROR : %s load", name, load[i][1]);
			return -1;
		}
	}
	return board_iterator(create_vin_board);
}

int ab_hardware_init(const int *vf_types, int flags)
{
	int err;

	hw_flags = flags;
	hw_vf_types = vf_types;

	if (voip_in_slots())
		return -1;
	if (!(flags & AB_HW_SKIP_LOAD_MODULES) && load_modules())
		return -1;
	err = board_iterator(board_init);
	// Buffers are freed whether board initialisation succeeded or not; the earlier returns happen
	// before any file is read.
	fw_buffers_free();
	return err ? -1 : 0;
}
