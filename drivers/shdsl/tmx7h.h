/* lintra: SHDSL line-card driver, shared records and calls of its units. */
#ifndef TMX7H_H
#define TMX7H_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/netdevice.h>
#include <linux/wait.h>
#include <linux/workqueue.h>
#include <linux/time.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <asm/semaphore.h>

#ifndef PAGE_SIZE
/* Used only when the kernel headers have not already defined it. */
#define PAGE_SIZE 4096UL
#endif

/* Serves both as the PCI driver name and as the prefix of the probe's messages. */
#define TMX7_DRV_NAME "lintra"
/* The size of the per-card chan and ndev arrays. Loops over channels stop at both this value and
   card->nchan. */
#define TMX7_NCHAN 4
/* BAR0 must be exactly this long. The probe rejects any card whose resource end is not start +
   4095. */
#define TMX7_MEM_LEN 4096
/* Passed to schedule_delayed_work, so it is in ticks. Both the probe and each monitor pass use it
   to schedule the next pass. */
#define TMX7_MON_PERIOD 2000

/* card registers, byte offsets in BAR0 */
#define MPI_RXFIFO 0x09
#define MPI_TXFIFO 0x0A
#define MPI_RXLEN 0x0B
#define MPI_RXSTAT 0x0C
#define MPI_TXCTRL 0x0F
#define SCI_TXFIFO 0x10
#define SCI_RXFIFO 0x11
#define SCI_CMD 0x12
#define SCI_TXCTRL 0x13
#define SCI_RXLEN_LO 0x16
#define SCI_RXLEN_HI 0x17
#define SCI_INT 0x1F
#define CHIP_CTRL 0x20
#define PWR_CTRL01 0x22
#define PWR_CTRL23 0x23
/* Channels 0 to 3 map to registers 0x24 to 0x27. */
#define LED_CTRL(ch) (0x24 + (ch))

#define PWR_ON 0x01
#define PWR_OVL 0x04
#define PWR_UNB 0x08

/* chip messages */
#define CMD_TC_FlowModify 0x008
#define CMD_xMII_Modify 0x01A
#define CMD_HDLC_TC_LinkModify 0x020
#define CMD_PMD_CO_PortSubTypeSelect 0x060
#define CMD_PMD_SpanProfileGroupConfig 0x064
#define CMD_LinkControl 0x080
#define CMD_HDLC_TC_LinkPMParamGet 0x143
#define CMD_PMD_Reset 0x160
#define CMD_PMD_Control 0x161
#define CMD_TNL_PMD_0_Message 0x180
/* The trace table names each acknowledgement as its command number plus this offset. For example,
   0x208 is the acknowledgement of TC_FlowModify (0x008). */
#define ACK_OFFSET 0x200
#define EVT_InitializationComplete 0x680
#define EVT_EOC_LinkState 0x688
#define EVT_PMD_LinkState 0x690
#define MSG_FROM_DFE_0 0x580
#define MSG_FROM_DFE_3 0x583

#define MPI_MAX_WORDS 32
/* One less than MPI_MAX_WORDS. The missing word matches the header that mpi_ack's count includes. */
#define MPI_MAX_PAYLOAD 31
#define SCI_MAX_REPLY 128

/* In the monitor, state 11 lights the channel's LED. When a period ends, only state 11 or 0 adds
   the stamped time to total_uptime. State 3 triggers link control and the load of the
   configuration, and it stamps up_since. */
#define LINK_UP 11

/* one received chip message: count (header included), then the words */
struct mpi_ack {
	u32 count;
	u32 words[MPI_MAX_WORDS];
};

struct sci_ack {
	u32 count;
	u8 data[SCI_MAX_REPLY];
};

struct line_statistic {
	s8 snr_margin;
	s8 loop_atten;
	u8 es;
	u8 ses;
	u16 crc_anom;
	u8 losws;
	u8 uas;
	u16 extra_word;
	u8 extra_b1;
	u8 extra_b2;
	u8 extra_b3;
	u8 unused;
};

struct tmx7_chan {
	/* The monitor sets up a multi-pair group as slave when this is 0 and as master when it is 1. */
	unsigned int role : 2;
	s32 link_state;
	/* A nonzero value asks the monitor to reconfigure the channel on its next pass. The monitor
	   clears it before acting. */
	s32 apply;
	unsigned int tcpam : 3;
	u16 rate;
	unsigned int annex : 2;
	unsigned int clkmode : 2;
	unsigned int pbo_mode : 1;
	u8 pbo_val[16];
	u8 pbo_count;
	u8 crc16;
	/* def_conf sets this to 0xFF. It is sent as word 2 of HDLC_TC_LinkModify. */
	u8 fill;
	char name[16];
	/* All zero means no up period is running, so there is nothing to add to total_uptime. */
	struct timeval up_since;
	/* Whole seconds summed from closed up periods, under the card's stat_lock. */
	u32 total_uptime;
	struct timeval stat_start;
	s32 on_off;
};

struct tmx7_card {
	s32 number;
	s32 nchan;
	/* One of the mapping words from mpair_word, where 0 means no group. def_conf resets it to 0
	   for each channel it configures. */
	u32 mpair;
	/* The probe waits up to 50000 ticks on `wait` for this to become set before it configures the
	   channels. */
	s32 init_complete;
	/* Taken from the PCI subsystem device: 4 gives 0, and 5 or 0 gives 1. Any other value fails
	   the probe. */
	u8 pwr_source;
	char name[24];
	struct pci_dev *pdev;
	void __iomem *base;
	wait_queue_head_t wait;
	struct work_struct work;
	/* Set by the probe to the same mapping as base. */
	void __iomem *regs;
	struct tmx7_chan chan[TMX7_NCHAN];
	struct net_device *ndev[TMX7_NCHAN];
	/* Initialised unlocked by the probe. */
	struct semaphore cmd_lock;
	/* Set to -1 by the probe. */
	s32 ack_wait;
	struct mpi_ack gack;
	int sci_reply;
	/* set by the removal: a running monitor pass schedules no other */
	int stopping;
	/* control-file handlers holding the card; the removal waits for them
	 * on `wait` */
	int files_busy;
	/* statistics words, baselines and up-time stamps: the monitor and
	 * the file handlers update them under it */
	spinlock_t stat_lock;
};

struct tmx7_priv {
	s32 ch;
	struct device *dev;
	struct tmx7_chan *chan;
	struct tmx7_card *card;
	void __iomem *regs;
	u32 stats[22];
	/* set by the removal, before the card may go: the control files of
	 * the interface touch the card no more */
	int stopping;
};

/* trace switches: a class prints while its switch is 0 or less */
extern int debug_netcard, debug_recv, debug_mpi_cmd, debug_fw, debug_init;
/* Each starts at 40 and so stays silent, except debug_error, which starts at 0 and prints. */
extern int debug_socrate_init, debug_irq, debug_rs_cmd, debug_remove, debug_error;
extern int rs_cmd_count;
/* The removal uses this driver's kobject to remove the link named after each interface. */
extern struct pci_driver tmx7_driver;

/* tmx7h_main */
void def_conf(struct tmx7_card *card, int ch);
/* Frees the card, so the pointer must not be used after this call. */
void tmx7_card_remove(struct tmx7_card *card);
/* data is the card. Each pass reschedules itself unless the card is stopping. */
void monitor_links_state(void *data);
void tmx7_now(struct timeval *tv);
/* For example, from 5.700 s to 7.100 s gives f = 5700, and (700 + 1400) / 1000 = 2, which is 7
   minus 5. */
s32 tmx7_secs_between(const struct timeval *from, const struct timeval *to);

/* tmx7h_socrate */
int tmx7_socrate_init(struct tmx7_card *card);
int sdfe4_hdlc_xmit(const u8 *bytes, u32 length, struct tmx7_card *card);
int sdfe4_hdlc_recv(u8 *buffer, struct tmx7_card *card);
int sdfe4_hdlc_wait_intr(long timeout, struct tmx7_card *card);
int sdfe4_aux_cmd(u8 reg, u32 value, struct sci_ack *reply, struct tmx7_card *card);
int sdfe4_rs_cmd(u8 opcode, const u32 *words, int count, struct sci_ack *reply,
		 struct tmx7_card *card, int target);
int sdfe4_download_DFE_fw(const u8 *image, size_t length, struct tmx7_card *card);
int sdfe4_download_IDC_fw(const u8 *image, size_t length, struct tmx7_card *card);
irqreturn_t interrupt(int irq, void *dev_id, struct pt_regs *regs);

/* tmx7h_pi */
int mpi_cmd(struct tmx7_card *card, int id, const u32 *words, int count, struct mpi_ack *reply);
int tunnel_cmd(struct tmx7_card *card, u16 msg, const u32 *words, int count, int channel,
	       struct mpi_ack *reply);
int mpi_recv(struct tmx7_card *card);
void led_off(struct tmx7_card *card, int channel);
void led_on(struct tmx7_card *card, int channel);
void led_blink(struct tmx7_card *card, int channel);
void led_fast_blink(struct tmx7_card *card, int channel);
int configure_channel(struct tmx7_card *card, int ch);
int load_cfg(struct tmx7_card *card, int ch);
int get_statistic(u8 ch, struct tmx7_card *card, struct line_statistic *out);
int read_statistic(u8 ch, struct tmx7_card *card, struct line_statistic *out);
void pmd_send_line_set(struct tmx7_card *card, int ch, int master);
void pmd_span_profile(struct tmx7_card *card, int ch, u32 word3, u32 *words);
u8 pmd_reply_byte(const struct mpi_ack *ack, int n);

/* tmx7h_debug */
const char *opcode2string(int id);

/* tmx7h_mpair */
int is_chan_in_mpair(struct tmx7_card *card, int ch);
/* Each reads card->mpair once at its start. Each returns 0, or -1 at the first failed command,
   which leaves the group partly set up. */
int mpair_master(struct tmx7_card *card);
int mpair_slave(struct tmx7_card *card);
/* Digits 0 to 5 select a word; any other digit gives 0, which means no group. */
u32 mpair_word(int digit);

/* tmx7h_sysfs */
int tmx7_sysfs_register(struct net_device *ndev);
void tmx7_sysfs_remove(struct net_device *ndev);
/* The removal calls this before it cancels the monitor, and it calls quiesce after the flush but
   before it frees the interrupt. */
void tmx7_sysfs_stop(struct tmx7_card *card);
void tmx7_sysfs_quiesce(struct tmx7_card *card);

/* tmx7h_net */
int tmx7_net_init(struct tmx7_card *card);
void tmx7_dsl_init(struct net_device *ndev);

#endif
