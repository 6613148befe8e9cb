/* SDFE4 access: chip bring-up, boot frames over the SCI, firmware
 * download and the card's interrupt handler. */
#include "tmx7h.h"

#include <linux/delay.h>
#include <linux/firmware.h>
#include <linux/interrupt.h>
#include <asm/io.h>

/* SCI_WAIT_TICKS is the reply wait in jiffies and SCI_BLOCK the bytes put into the TX FIFO per
   fill. The poll count runs over all blocks of one frame, so a frame fails once it has needed
   SCI_POLL_FAIL reads of SCI_INT in total. */
#define SCI_WAIT_TICKS 10000
#define SCI_BLOCK 64
#define SCI_POLL_LIMIT 100000
#define SCI_POLL_FAIL 10000
/* A frame carries a 4-byte header and at most RS_MAX_WORDS words, 128 bytes in all; RS_RETRIES
   bounds the resends sdfe4_rs_cmd makes when no reply interrupt comes. */
#define RS_RETRIES 6
#define RS_MAX_WORDS 31

/* Chooses the second frame byte: 0xF8 for RS_TARGET_IDC, 0xF5 for any other target. */
#define RS_TARGET_IDC 1
#define RS_TARGET_DFE 2

#define CMD_WR_REG_RS_FWCTRL 0x01
#define CMD_WR_MEM_RS_FW 0x03
#define CMD_RD_REG_RS_FWCRC 0x20
#define CMD_WR_REG_RS_FWDTPNT 0x41
#define CMD_WR_REG_RS_FWSTART 0x61

/* firmware layouts */
#define DFE_CODE_OFF 0x00000
/* Offsets and lengths inside the firmware files. Each minimum length ends just past the last field
   read: 0x30008 + 4 = 196620 for the DFE file, 0x2C048 + 4 = 180300 for the IDC file. */
#define DFE_CODE_LEN 0x24000
#define DFE_DATA_OFF 0x24000
#define DFE_DATA_LEN 0xC000
#define DFE_CODE_CRC 0x30000
#define DFE_DATA_CRC 0x30004
#define DFE_POINTER 0x30008
#define DFE_MIN_LEN 196620

#define IDC_BOOT_OFF 0x00000
#define IDC_BOOT_LEN 0x40
#define IDC_CODE_OFF 0x00040
#define IDC_CODE_LEN 0x24000
#define IDC_CODE_ADDR 0x2000
#define IDC_DATA_OFF 0x24040
#define IDC_DATA_LEN 0x8000
#define IDC_CODE_CRC 0x2C044
#define IDC_DATA_CRC 0x2C048
#define IDC_MIN_LEN 180300

/* rs_cmd_count is one resend budget shared by every card and command, reset only by a successful
   command; sci_wait_count only numbers the waits in the log. */
int rs_cmd_count;
static int sci_wait_count;

static inline u8 reg_rd(struct tmx7_card *card, unsigned int off)
{
	return readb((u8 __iomem *)card->regs + off);
}

static inline void reg_wr(struct tmx7_card *card, unsigned int off, u8 v)
{
	writeb(v, (u8 __iomem *)card->regs + off);
}

static inline void reg_or(struct tmx7_card *card, unsigned int off, u8 v)
{
	reg_wr(card, off, reg_rd(card, off) | v);
}

/* sci_reply is cleared first so that the following wait sees only the reply to this frame. The
   length keeps its low 16 bits. Before each block of up to SCI_BLOCK bytes it polls SCI_INT bit
   0x20. It then sets TXCTRL bit 0x40 after every block but the last and 0xC0 after the last, so a
   100-byte frame goes as 64 bytes, 0x40, 36 bytes, 0xC0. */
int sdfe4_hdlc_xmit(const u8 *bytes, u32 length, struct tmx7_card *card)
{
	u32 len = length & 0xFFFF;
	u32 done = 0;
	int polls = 0;

	card->sci_reply = 0;
	reg_wr(card, SCI_CMD, 2);
	reg_wr(card, SCI_CMD, 1);
	if (len == 0) {
		reg_or(card, SCI_TXCTRL, 0xC0);
		return 0;
	}
	while (done < len) {
		u32 n = len - done;
		u32 i;

		if (n > SCI_BLOCK)
			n = SCI_BLOCK;
		for (;;) {
			polls++;
			if (reg_rd(card, SCI_INT) & 0x20)
				break;
			if (polls >= SCI_POLL_LIMIT)
				return -1;
		}
		if (polls >= SCI_POLL_FAIL)
			return -1;
		for (i = 0; i < n; i++)
			reg_wr(card, SCI_TXFIFO, bytes[done + i]);
		done += n;
		if (done < len)
			reg_or(card, SCI_TXCTRL, 0x40);
	}
	reg_or(card, SCI_TXCTRL, 0xC0);
	return 0;
}

/* The length is 12 bits, the low byte plus the low nibble of SCI_RXLEN_HI, so 0x20 and 0x01 give
   288. A length of 0 or above SCI_MAX_REPLY returns -1 with the FIFO unread and SCI_CMD untouched;
   otherwise the bytes are read and 0x10 is written to SCI_CMD. */
int sdfe4_hdlc_recv(u8 *buffer, struct tmx7_card *card)
{
	int len = reg_rd(card, SCI_RXLEN_LO) + 256 * (reg_rd(card, SCI_RXLEN_HI) & 0x0F);
	int i;

	if (len == 0)
		return -1;
	if (len > SCI_MAX_REPLY) {
		printk(KERN_NOTICE "lintra: %s l is too big!!!! (%i) [%02x][%02x] \n",
		       "sdfe4_hdlc_recv", len, reg_rd(card, SCI_RXLEN_LO),
		       reg_rd(card, SCI_RXLEN_HI));
		return -1;
	}
	for (i = 0; i < len; i++)
		buffer[i] = reg_rd(card, SCI_RXFIFO);
	reg_wr(card, SCI_CMD, 0x10);
	return len;
}

/* Returns 0 whenever the interrupt handler has set sci_reply by now, whatever the wait returned,
   so a late reply still counts. */
int sdfe4_hdlc_wait_intr(long timeout, struct tmx7_card *card)
{
	long r;

	sci_wait_count++;
	r = wait_event_interruptible_timeout(card->wait, card->sci_reply, timeout);
	if (card->sci_reply)
		return 0;
	(void)r;
	if (debug_rs_cmd <= 0)
		printk(KERN_NOTICE "lintra: %s >>>Error: sleep timeout! c = %i \n",
		       "sdfe4_hdlc_wait_intr", sci_wait_count);
	return -1;
}

/* Builds a 7-byte frame: two fixed bytes, then the register, then the value low byte first. The
   reply must have at least 4 bytes with the fixed bytes 1 to 3, and nothing is resent. */
int sdfe4_aux_cmd(u8 reg, u32 value, struct sci_ack *reply, struct tmx7_card *card)
{
	u8 frame[7];
	u8 buf[SCI_MAX_REPLY];
	int len;

	frame[0] = 0xF3;
	frame[1] = 0xF9;
	frame[2] = reg;
	frame[3] = value & 0xFF;
	frame[4] = (value >> 8) & 0xFF;
	frame[5] = (value >> 16) & 0xFF;
	frame[6] = (value >> 24) & 0xFF;
	if (sdfe4_hdlc_xmit(frame, sizeof(frame), card))
		return -1;
	if (sdfe4_hdlc_wait_intr(SCI_WAIT_TICKS, card))
		return -1;
	len = sdfe4_hdlc_recv(buf, card);
	if (len < 4 || buf[1] != 0xF3 || buf[2] != 0xAB || buf[3] != 0xA9)
		return -1;
	reply->count = (u32)len;
	memcpy(reply->data, buf, (size_t)len);
	return 0;
}

/* Builds a frame of 4 + 4 * count bytes, with the words low byte first. A missing reply interrupt
   resends the whole frame while the shared budget lasts, but a transmit failure is not resent. The
   reply must have at least 3 bytes with the fixed bytes 1 and 2, and only a good reply refills the
   budget. */
int sdfe4_rs_cmd(u8 opcode, const u32 *words, int count, struct sci_ack *reply,
		 struct tmx7_card *card, int target)
{
	u8 frame[4 + 4 * RS_MAX_WORDS];
	u8 buf[SCI_MAX_REPLY];
	int len, i;

	if (count < 0 || count > RS_MAX_WORDS)
		return -1;
	frame[0] = 0xF3;
	frame[1] = target == RS_TARGET_IDC ? 0xF8 : 0xF5;
	frame[2] = 0x00;
	frame[3] = opcode;
	for (i = 0; i < count; i++) {
		frame[4 + 4 * i] = words[i] & 0xFF;
		frame[5 + 4 * i] = (words[i] >> 8) & 0xFF;
		frame[6 + 4 * i] = (words[i] >> 16) & 0xFF;
		frame[7 + 4 * i] = (words[i] >> 24) & 0xFF;
	}
	for (;;) {
		if (debug_rs_cmd <= 0)
			printk(KERN_NOTICE "lintra: %s xmit start \n", "sdfe4_rs_cmd");
		if (sdfe4_hdlc_xmit(frame, (u32)(4 + 4 * count), card))
			return -1;
		if (sdfe4_hdlc_wait_intr(SCI_WAIT_TICKS, card) == 0)
			break;
		/* one retry budget for the whole driver, refilled by a success */
		if (rs_cmd_count < RS_RETRIES) {
			rs_cmd_count++;
			continue;
		}
		printk(KERN_NOTICE "lintra: %s Error: no ack \n", "sdfe4_rs_cmd");
		return -1;
	}
	len = sdfe4_hdlc_recv(buf, card);
	if (len < 0) {
		if (debug_rs_cmd <= 0)
			printk(KERN_NOTICE "lintra: %s Error: no ack \n", "sdfe4_rs_cmd");
		return -1;
	}
	if (len < 3 || buf[1] != 0xF3 || buf[2] != 0xAB) {
		printk(KERN_NOTICE "lintra: %s Error: bad ack \n", "sdfe4_rs_cmd");
		return -1;
	}
	reply->count = (u32)len;
	memcpy(reply->data, buf, (size_t)len);
	rs_cmd_count = 0;
	return 0;
}

/* ---- firmware download ---- */

static inline u32 le32_at(const u8 *p)
{
	/* Reads the file's CRC words: bytes 11 22 33 44 give 0x44332211, where swapped_at below gives
	   0x11223344. */
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

/* file bytes b0 b1 b2 b3 go out as b3 b2 b1 b0 */
static inline u32 swapped_at(const u8 *p)
{
	return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

/* Writes len bytes in 32-byte chunks, one 9-word command each: the word address addr + off / 4,
   then eight data words, so at addr 0x2000 the chunk at off 64 goes to 0x2010. Each chunk gets one
   resend after 100 µs. Every layout length used is a multiple of 32. */
static int fw_write_region(struct tmx7_card *card, int target, const u8 *img, u32 len, u32 addr)
{
	struct sci_ack ack;
	u32 words[9];
	u32 off;
	int i;

	for (off = 0; off < len; off += 32) {
		words[0] = addr + off / 4;
		for (i = 0; i < 8; i++)
			words[1 + i] = swapped_at(img + off + 4 * i);
		if (sdfe4_rs_cmd(CMD_WR_MEM_RS_FW, words, 9, &ack, card, target) == 0)
			continue;
		udelay(100);
		if (sdfe4_rs_cmd(CMD_WR_MEM_RS_FW, words, 9, &ack, card, target))
			return -1;
	}
	return 0;
}

static int fw_reg(struct tmx7_card *card, int target, u8 opcode, u32 value, struct sci_ack *ack)
{
	return sdfe4_rs_cmd(opcode, &value, 1, ack, card, target);
}

#define FW_TRACE(fn, fmt)                                          \
	do {                                                       \
		if (debug_fw <= 0)                                 \
			printk(KERN_NOTICE "lintra: %s " fmt, fn); \
	} while (0)
#define FW_ERR(fn, fmt) printk(KERN_NOTICE "lintra: %s " fmt, fn)

/* Writes the firmware control register, then busy-waits wait ms with mdelay; fw_dtpnt does the
   same for the data-pointer register. */
static int fw_ctrl(struct tmx7_card *card, int target, const char *fn, u32 value, unsigned int wait)
{
	struct sci_ack ack;

	if (fw_reg(card, target, CMD_WR_REG_RS_FWCTRL, value, &ack)) {
		FW_ERR(fn, "CMD_WR_REG_RS_FWCTRL - Error! \n");
		return -1;
	}
	FW_TRACE(fn, "CMD_WR_REG_RS_FWCTRL - OK \n");
	if (wait)
		mdelay(wait);
	return 0;
}

static int fw_dtpnt(struct tmx7_card *card, int target, const char *fn, u32 value,
		    unsigned int wait)
{
	struct sci_ack ack;

	if (fw_reg(card, target, CMD_WR_REG_RS_FWDTPNT, value, &ack)) {
		FW_ERR(fn, "CMD_WR_REG_RS_FWDTPNT - Error! \n");
		return -1;
	}
	FW_TRACE(fn, "CMD_WR_REG_RS_FWDTPNT - OK \n");
	if (wait)
		mdelay(wait);
	return 0;
}

/* CRC read and compare; `label` names the read in the lines, `what` and
 * `tail` the CRC lines.  0 when the chip's CRC equals the file's. */
static int fw_crc(struct tmx7_card *card, int target, const char *fn, const char *label,
		  const u8 *crc, const char *what, const char *tail, int post_wait)
{
	struct sci_ack ack;
	u32 file_crc = le32_at(crc);
	u8 want[4];

	/* The reply must have at least 7 bytes, and bytes 3 to 6 hold the chip's CRC most significant
	   byte first. So file bytes AA BB CC DD, read as 0xDDCCBBAA, are compared as DD CC BB AA.
	   post_wait adds 2 ms after a match. */
	if (fw_reg(card, target, CMD_RD_REG_RS_FWCRC, 0, &ack) || ack.count < 7) {
		printk(KERN_NOTICE "lintra: %s %s - Error! \n", fn, label);
		return -1;
	}
	mdelay(10);
	want[0] = (file_crc >> 24) & 0xFF;
	want[1] = (file_crc >> 16) & 0xFF;
	want[2] = (file_crc >> 8) & 0xFF;
	want[3] = file_crc & 0xFF;
	if (memcmp(want, &ack.data[3], 4) != 0) {
		printk(KERN_NOTICE "lintra: %s %s CRC: %02x %02x %02x %02x \n", fn, what, want[0],
		       want[1], want[2], want[3]);
		printk(KERN_NOTICE "lintra: %s Recieved %s CRC: %02x %02x %02x %02x \n", fn, what,
		       ack.data[3], ack.data[4], ack.data[5], ack.data[6]);
		printk(KERN_NOTICE "lintra: %s %s \n", fn, tail);
		return -1;
	}
	if (post_wait)
		mdelay(2);
	if (debug_fw <= 0)
		printk(KERN_NOTICE "lintra: %s %s - OK \n", fn, label);
	return 0;
}

/* The DFE steps run in a fixed order: interface mode, start, control 0, code, control 0x100, code
   CRC, control 0x10000, data, control 0x10100, data CRC, data pointer, control 0x1000001. A
   failing step ends the download with -1 and leaves the chip part-way through. Code and data are
   both written from address 0, each after a different control value. */
int sdfe4_download_DFE_fw(const u8 *image, size_t length, struct tmx7_card *card)
{
	static const char fn[] = "sdfe4_download_DFE_fw";
	const int t = RS_TARGET_DFE;
	struct sci_ack ack;

	if (!image || length < DFE_MIN_LEN)
		return -1;
	if (sdfe4_aux_cmd(0xA9, 0x0A, &ack, card)) {
		FW_ERR(fn, "CMD_WR_REG_AUX_SCI_IF_MODE - Error! \n");
		return -1;
	}
	FW_TRACE(fn, "CMD_WR_REG_AUX_SCI_IF_MODE - OK \n");
	mdelay(2);
	if (fw_reg(card, t, CMD_WR_REG_RS_FWSTART, 0, &ack)) {
		FW_ERR(fn, "CMD_WR_REG_RS_FWSTART - Error! \n");
		return -1;
	}
	FW_TRACE(fn, "CMD_WR_REG_RS_FWSTART - OK \n");
	mdelay(2);
	if (fw_ctrl(card, t, fn, 0, 2))
		return -1;
	if (fw_write_region(card, t, image + DFE_CODE_OFF, DFE_CODE_LEN, 0)) {
		FW_ERR(fn, "Error write CODE DFE \n");
		return -1;
	}
	FW_TRACE(fn, "CODE - OK \n");
	mdelay(2);
	if (fw_ctrl(card, t, fn, 0x100, 10))
		return -1;
	if (fw_crc(card, t, fn, "CMD_RD_REG_RS_FWCRC", image + DFE_CODE_CRC, "CODE",
		   "Error: bad code CRC for DFE", 1))
		return -1;
	if (fw_ctrl(card, t, fn, 0x10000, 2))
		return -1;
	if (fw_write_region(card, t, image + DFE_DATA_OFF, DFE_DATA_LEN, 0)) {
		FW_ERR(fn, "Error write DATA DFE \n");
		return -1;
	}
	FW_TRACE(fn, "DATA - OK \n");
	mdelay(2);
	if (fw_ctrl(card, t, fn, 0x10100, 10))
		return -1;
	if (fw_crc(card, t, fn, "CMD_RD_REG_RS_FWCRC", image + DFE_DATA_CRC, "DATA",
		   "Error: bad data CRC for DFE", 1))
		return -1;
	if (fw_dtpnt(card, t, fn, swapped_at(image + DFE_POINTER), 2))
		return -1;
	if (fw_ctrl(card, t, fn, 0x1000001, 0))
		return -1;
	return 0;
}

/* Unlike the DFE, the IDC download sends no mode or start command. The 64-byte boot block at 0 and
   the code at IDC_CODE_ADDR are written back to back and followed by one code CRC read, with no
   extra wait after it. The data then follows as for the DFE, and the download ends with control 1
   and data pointer 1. */
int sdfe4_download_IDC_fw(const u8 *image, size_t length, struct tmx7_card *card)
{
	static const char fn[] = "sdfe4_download_IDC_fw";
	const int t = RS_TARGET_IDC;

	if (!image || length < IDC_MIN_LEN)
		return -1;
	mdelay(2);
	if (fw_dtpnt(card, t, fn, 6, 2))
		return -1;
	if (fw_ctrl(card, t, fn, 0, 2))
		return -1;
	if (fw_write_region(card, t, image + IDC_BOOT_OFF, IDC_BOOT_LEN, 0)) {
		FW_ERR(fn, "Error write boot IDC \n");
		return -1;
	}
	FW_TRACE(fn, "BOOT - OK \n");
	mdelay(2);
	if (fw_write_region(card, t, image + IDC_CODE_OFF, IDC_CODE_LEN, IDC_CODE_ADDR)) {
		FW_ERR(fn, "Error write code fw IDC \n");
		return -1;
	}
	FW_TRACE(fn, "CODE - OK \n");
	mdelay(2);
	if (fw_ctrl(card, t, fn, 0x100, 10))
		return -1;
	if (fw_crc(card, t, fn, "CMD_WR_REG_RS_FWCRC", image + IDC_CODE_CRC, "IDC CODE",
		   "Error: bad code CRC for IDC", 0))
		return -1;
	if (fw_ctrl(card, t, fn, 0x10000, 2))
		return -1;
	if (fw_write_region(card, t, image + IDC_DATA_OFF, IDC_DATA_LEN, 0)) {
		FW_ERR(fn, "Error write data fw IDC \n");
		return -1;
	}
	FW_TRACE(fn, "DATA - OK \n");
	mdelay(2);
	if (fw_ctrl(card, t, fn, 0x10100, 10))
		return -1;
	if (fw_crc(card, t, fn, "CMD_RD_REG_RS_FWCRC", image + IDC_DATA_CRC, "IDC DATA",
		   "Error: bad data CRC for IDC", 1))
		return -1;
	if (fw_ctrl(card, t, fn, 1, 2))
		return -1;
	if (fw_dtpnt(card, t, fn, 1, 2))
		return -1;
	return 0;
}

/* ---- chip bring-up ---- */

static int load_part(struct tmx7_card *card, const char *file, const char *part,
		     int (*download)(const u8 *, size_t, struct tmx7_card *))
{
	const struct firmware *fw = NULL;
	int rc;

	/* Requests the file for the card's device, hands its bytes to download and releases it either
	   way; a missing file and a failed download both give -1. */
	if (request_firmware(&fw, file, &card->pdev->dev) || !fw) {
		if (debug_error <= 0)
			printk(KERN_NOTICE "lintra: %s %s firmware file not found! \n",
			       "tmx7_socrate_init", part);
		return -1;
	}
	rc = download(fw->data, fw->size, card);
	release_firmware(fw);
	if (rc) {
		printk(KERN_NOTICE "lintra: %s %s firmware not download!!! \n", "tmx7_socrate_init",
		       part);
		return -1;
	}
	if (debug_socrate_init <= 0)
		printk(KERN_NOTICE "lintra: %s %s firmware successfull download \n",
		       "tmx7_socrate_init", part);
	return 0;
}

/* The wait queue and the work item are set up before request_irq, since the handler wakes
   card->wait as soon as it runs. The chip is reset by clearing CHIP_CTRL and then setting 0xA3,
   with 100 ms after each step. Every LED is set to 0x08 as led_off does, and the register table is
   written in order. The DFE image loads before the IDC image; on failure the IRQ is freed, and on
   success it stays requested. */
int tmx7_socrate_init(struct tmx7_card *card)
{
	static const u8 init_regs[][2] = {
		{0x14, 0},    {0x15, 0x34}, {0x1D, 0x84}, {SCI_CMD, 2}, {0x18, 0xFF}, {0x19, 0xFF},
		{0x1A, 0xF3}, {0x1B, 0},    {0x0D, 7},    {0x08, 3},    {0x1E, 0x7F}, {0x0E, 1},
	};
	size_t i;
	int ch;

	card->sci_reply = 0;
	init_waitqueue_head(&card->wait);
	INIT_WORK(&card->work, monitor_links_state, card);

	/* Needed before any download, because SCI replies are only seen through sci_reply, which this
	   handler sets; the card is the dev_id on the shared line. */
	if (request_irq(card->pdev->irq, interrupt, SA_SHIRQ, card->name, card)) {
		if (debug_error <= 0)
			printk(KERN_NOTICE "lintra: %s %s: unable to get IRQ %i \n",
			       "tmx7_socrate_init", card->name, card->pdev->irq);
		return -ENODEV;
	}
	if (debug_socrate_init <= 0)
		printk(KERN_NOTICE "lintra: %s IRQ - %i OK \n", "tmx7_socrate_init",
		       card->pdev->irq);

	reg_wr(card, CHIP_CTRL, 0);
	mdelay(100);
	reg_or(card, CHIP_CTRL, 0xA3);
	mdelay(100);
	for (ch = 0; ch < TMX7_NCHAN; ch++)
		reg_wr(card, LED_CTRL(ch), 0x08);
	for (i = 0; i < ARRAY_SIZE(init_regs); i++)
		reg_wr(card, init_regs[i][0], init_regs[i][1]);

	if (load_part(card, "dfe.bin", "DFE", sdfe4_download_DFE_fw) ||
	    load_part(card, "idc.bin", "IDC", sdfe4_download_IDC_fw)) {
		free_irq(card->pdev->irq, card);
		return -ENODEV;
	}
	return 0;
}

/* Waits 100 µs, then marks an SCI reply when SCI_INT bit 0x02 is set and passes an MPI message to
   mpi_recv when MPI_RXSTAT bit 0 is set. It reports IRQ_HANDLED whether or not either was seen. */
irqreturn_t interrupt(int irq, void *dev_id, struct pt_regs *regs)
{
	struct tmx7_card *card = dev_id;
	u8 v;

	udelay(100);
	/* One read of the status: only what was seen is acknowledged, so a
	 * reply that arrives while this runs keeps its bit and interrupts
	 * again. */
	v = reg_rd(card, SCI_INT);
	if (v & 0x02) {
		card->sci_reply = 1;
		wake_up(&card->wait);
	}
	if (reg_rd(card, MPI_RXSTAT) & 0x01)
		mpi_recv(card);
	if (debug_irq <= 0)
		printk(KERN_NOTICE "lintra: %s SCI_INT = %02x \n", "interrupt", v);
	reg_wr(card, SCI_INT, v);
	return IRQ_HANDLED;
}
