/* Chip message interface (the MPI FIFO), LEDs, and the channel
 * configuration built on it. */
#include "tmx7h.h"

#include <linux/delay.h>
#include <linux/spinlock.h>
#include <asm/io.h>

/* Bounds for one command: MPI_TX_POLLS reads of MPI_TXCTRL while the chip takes the frame, then
   MPI_ACK_TICKS jiffies of sleep for the reply that mpi_recv delivers from the interrupt. */
#define MPI_TX_POLLS 10000
#define MPI_ACK_TICKS 30000

static inline u8 reg_rd(struct tmx7_card *card, unsigned int off)
{
	return readb((u8 __iomem *)card->regs + off);
}

static inline void reg_wr(struct tmx7_card *card, unsigned int off, u8 v)
{
	writeb(v, (u8 __iomem *)card->regs + off);
}

static void mpi_put_word(struct tmx7_card *card, u32 w)
{
	reg_wr(card, MPI_TXFIFO, w & 0xFF);
	reg_wr(card, MPI_TXFIFO, (w >> 8) & 0xFF);
	reg_wr(card, MPI_TXFIFO, (w >> 16) & 0xFF);
	reg_wr(card, MPI_TXFIFO, (w >> 24) & 0xFF);
}

static u32 mpi_get_word(struct tmx7_card *card)
{
	u32 w = reg_rd(card, MPI_RXFIFO);

	w |= (u32)reg_rd(card, MPI_RXFIFO) << 8;
	w |= (u32)reg_rd(card, MPI_RXFIFO) << 16;
	w |= (u32)reg_rd(card, MPI_RXFIFO) << 24;
	return w;
}

/* The header keeps the payload word count in its low bits, the message id in bits 5 to 15 and a
   result code in bits 27 to 30: id 0x123 with 3 payload words is sent as 0x2463, and msg_id gives
   0x123 back. */
static inline int msg_id(u32 header)
{
	return (header >> 5) & 0x7FF;
}

static inline int msg_rc(u32 header)
{
	return (header >> 27) & 0xF;
}

static void mpi_disarm(struct tmx7_card *card)
{
	unsigned long flags;

	local_irq_save(flags);
	card->ack_wait = -1;
	local_irq_restore(flags);
}

/* Sends one command and sleeps for its reply; cmd_lock, a semaphore, lets one command per card run
   at a time, so callers must be able to sleep. The reply is the message with id id + ACK_OFFSET,
   which mpi_recv copies into gack before waking card->wait. Returns -1 for arguments out of range,
   a frame the chip does not take, or no reply; else 0, with the reply copied out if asked. */
int mpi_cmd(struct tmx7_card *card, int id, const u32 *words, int count, struct mpi_ack *reply)
{
	unsigned long flags;
	struct mpi_ack got;
	int i, polls;
	long r;

	if (!card || count < 0 || count > MPI_MAX_PAYLOAD || (count && !words) || id < 0 ||
	    id > 0x7FF)
		return -1;
	down(&card->cmd_lock);
	if (debug_mpi_cmd <= 0)
		printk(KERN_NOTICE "lintra: %s we send %x %s \n", "mpi_cmd", id, opcode2string(id));

	/* Armed, and gack emptied, before the header goes out, because the interrupt may handle the
	   reply as soon as MPI_TXCTRL is written. */
	local_irq_save(flags);
	card->gack.count = 0;
	card->ack_wait = id + ACK_OFFSET;
	local_irq_restore(flags);

	mpi_put_word(card, (u32)count | ((u32)id << 5));
	for (i = 0; i < count; i++)
		mpi_put_word(card, words[i]);
	reg_wr(card, MPI_TXCTRL, 1);
	/* The chip clears bit 0 of MPI_TXCTRL once it has read the frame; if the bit is still set
	   after MPI_TX_POLLS reads, the command fails and is disarmed before the lock is released. */
	for (polls = 0; polls < MPI_TX_POLLS; polls++)
		if (!(reg_rd(card, MPI_TXCTRL) & 0x01))
			break;
	if (polls == MPI_TX_POLLS) {
		printk(KERN_NOTICE "IDC don't read data from INGRESS FIFO\n");
		mpi_disarm(card);
		up(&card->cmd_lock);
		return -1;
	}

	/* Success is judged from gack.count, not from r, so a reply that lands after the timeout or a
	   signal but before the copy below still counts. */
	r = wait_event_interruptible_timeout(card->wait, card->gack.count != 0, MPI_ACK_TICKS);
	local_irq_save(flags);
	got.count = card->gack.count;
	if (got.count)
		memcpy(got.words, card->gack.words, got.count * sizeof(u32));
	card->ack_wait = -1;
	local_irq_restore(flags);
	(void)r;
	if (!got.count) {
		printk(KERN_NOTICE ">>>Error: no %x %s\n", id, opcode2string(id + ACK_OFFSET));
		up(&card->cmd_lock);
		return -1;
	}
	if (reply)
		*reply = got;
	/* A nonzero result code is only logged; the call still returns 0 with the reply. */
	if (msg_rc(got.words[0]))
		printk(KERN_NOTICE "lintra: %s Bad RC (%i) in %s \n", "mpi_cmd",
		       msg_rc(got.words[0]), opcode2string(msg_id(got.words[0])));
	if (debug_mpi_cmd <= 0)
		printk(KERN_NOTICE "lintra: %s -----------we recv %x %s len %i \n", "mpi_cmd",
		       msg_id(got.words[0]), opcode2string(msg_id(got.words[0])), got.count);
	up(&card->cmd_lock);
	return 0;
}

/* Payload word 0 is msg and the caller's words follow, so at most MPI_MAX_PAYLOAD - 1 of them fit;
   the command id is CMD_TNL_PMD_0_Message plus the channel, so channel 2 uses
   CMD_TNL_PMD_0_Message + 2. */
int tunnel_cmd(struct tmx7_card *card, u16 msg, const u32 *words, int count, int channel,
	       struct mpi_ack *reply)
{
	u32 payload[MPI_MAX_PAYLOAD];
	int i;

	if (count < 0 || count > MPI_MAX_PAYLOAD - 1 || channel < 0 || channel >= TMX7_NCHAN)
		return -1;
	payload[0] = msg;
	for (i = 0; i < count; i++)
		payload[1 + i] = words[i];
	return mpi_cmd(card, CMD_TNL_PMD_0_Message + channel, payload, count + 1, reply) ? -1 : 0;
}

static void mpi_trace(struct tmx7_card *card, const u32 *w, u32 count)
{
	int from_dfe = 0;
	u32 i;

	for (i = 0; i < count; i++) {
		int id = msg_id(w[i]);

		if (i == 0) {
			from_dfe = id >= MSG_FROM_DFE_0 && id <= MSG_FROM_DFE_3;
			if (from_dfe)
				printk(KERN_NOTICE "%i RC = %x MSGID = %x from DFE %i:  ",
				       card->number, msg_rc(w[0]), id, id - MSG_FROM_DFE_0);
			else
				printk(KERN_NOTICE "%i RC = %x MSGID = %x %s ", card->number,
				       msg_rc(w[0]), id, opcode2string(id));
		} else if (i == 1 && from_dfe) {
			printk("%i RC = %x MSGID = %x ", card->number, msg_rc(w[1]), id);
		} else {
			printk("%08x ", w[i]);
		}
	}
	printk("\n");
}

/* Called for every complete message, replies included; only initialization-complete and the two
   link-state ids act, and a link-state event whose word 1 is not a channel below TMX7_NCHAN is
   dropped. */
static void mpi_event(struct tmx7_card *card, const u32 *w, u32 count)
{
	int id = msg_id(w[0]);
	struct tmx7_chan *c;
	u32 ch;

	if (id == EVT_InitializationComplete) {
		card->init_complete = 1;
		wake_up(&card->wait);
		return;
	}
	if (id != EVT_PMD_LinkState && id != EVT_EOC_LinkState)
		return;
	if (count < 2)
		return;
	ch = w[1];
	if (ch >= TMX7_NCHAN)
		return;
	c = &card->chan[ch];
	if (id == EVT_EOC_LinkState) {
		if (c->link_state != LINK_UP)
			printk(KERN_NOTICE "DSLAM %s: link is UP\n", c->name);
		c->link_state = LINK_UP;
		return;
	}
	if (count < 3)
		return;
	/* Word 2 is stored as link_state unchanged and drives the LED: 0 turns it off, plus an apply
	   request when word 3 is 4; 1 blinks; 3 blinks fast; 4 and 20 turn it off; any other state
	   leaves the LED as it was. */
	c->link_state = (s32)w[2];
	switch (w[2]) {
	case 0:
		led_off(card, (int)ch);
		if (count > 3 && w[3] == 4)
			c->apply = 1;
		break;
	case 1:
		led_blink(card, (int)ch);
		break;
	case 3:
		led_fast_blink(card, (int)ch);
		break;
	case 4:
	case 20:
		led_off(card, (int)ch);
		break;
	default:
		break;
	}
}

/* Runs from the interrupt handler. MPI_RXLEN is 8 bits wide, so up to 255 words are drained, but
   only the first MPI_MAX_WORDS are kept; a longer message is neither matched to a command nor
   handed to mpi_event. A length of 0 returns -1 without acknowledging. */
int mpi_recv(struct tmx7_card *card)
{
	u32 w[MPI_MAX_WORDS];
	u32 count = reg_rd(card, MPI_RXLEN);
	u32 i;

	if (count == 0)
		return -1;
	for (i = 0; i < count; i++) {
		u32 word = mpi_get_word(card);

		/* longer than any message: drained, kept out of the slot */
		if (i < MPI_MAX_WORDS)
			w[i] = word;
	}
	if (debug_recv <= 0)
		mpi_trace(card, w, count < MPI_MAX_WORDS ? count : MPI_MAX_WORDS);
	if (count <= MPI_MAX_WORDS) {
		/* Disarming on the match keeps a second message with the same id from overwriting gack
		   before mpi_cmd has copied it. */
		if (card->ack_wait >= 0 && msg_id(w[0]) == card->ack_wait) {
			card->gack.count = count;
			memcpy(card->gack.words, w, count * sizeof(u32));
			card->ack_wait = -1;
			wake_up(&card->wait);
		}
		mpi_event(card, w, count);
	}
	reg_wr(card, MPI_RXSTAT, 1);
	return 0;
}

static void led_set(struct tmx7_card *card, int channel, u8 v)
{
	if (channel >= 0 && channel < TMX7_NCHAN)
		reg_wr(card, LED_CTRL(channel), v);
}

void led_off(struct tmx7_card *card, int channel)
{
	led_set(card, channel, 0x08);
}

void led_on(struct tmx7_card *card, int channel)
{
	led_set(card, channel, 0xC8);
}

void led_blink(struct tmx7_card *card, int channel)
{
	led_set(card, channel, 0x48);
}

void led_fast_blink(struct tmx7_card *card, int channel)
{
	led_set(card, channel, 0x88);
}

/* ---- channel configuration ---- */

static inline void set_byte(u32 *data, int n, u8 v)
{
	/* Replaces byte n of a little-endian byte string packed in 32-bit words: n = 5 is bits 8 to 15
	   of data[1]. set_u16 writes the low byte first, so at n = 3 it spans data[0] and data[1]. */
	data[n / 4] &= ~(0xFFu << (8 * (n % 4)));
	data[n / 4] |= (u32)v << (8 * (n % 4));
}

static inline void set_u16(u32 *data, int n, u16 v)
{
	set_byte(data, n, v & 0xFF);
	set_byte(data, n + 1, (v >> 8) & 0xFF);
}

/* byte n of the PMD reply data (words 2 onwards); 0 past its end */
u8 pmd_reply_byte(const struct mpi_ack *ack, int n)
{
	/* Reply data starts at word 2, so n = 5 is bits 8 to 15 of words[3]; a negative n, or a byte
	   beyond the reply's count or the buffer, reads as 0. */
	u32 word = 2 + (u32)n / 4;

	if (n < 0 || word >= ack->count || word >= MPI_MAX_WORDS)
		return 0;
	return (ack->words[word] >> (8 * (n % 4))) & 0xFF;
}

/* Indexed by clkmode, where 0, 1 and 2 send 1, 4 and 2; this is the inverse of the mapping
   load_cfg reads back. */
static const u8 clk_code[4] = {1, 4, 2, 0};

void pmd_span_profile(struct tmx7_card *card, int ch, u32 word3, u32 *words)
{
	struct tmx7_chan *c = &card->chan[ch];

	memset(words, 0, 22 * sizeof(u32));
	words[0] = (u32)ch;
	words[2] = 256000;
	words[3] = word3;
	words[7] = c->annex;
	words[8] = 1;
	words[15] = 4;
	words[16] = 1;
	words[17] = 2;
	words[19] = c->pbo_mode ? 4 : 0;
	words[20] = c->pbo_mode ? 0 : 8;
	words[21] = c->pbo_val[0];
}

/* The five PMD messages that start a channel, in the master or the
 * slave form; their results do not stop the sequence. */
void pmd_send_line_set(struct tmx7_card *card, int ch, int master)
{
	static const u16 profile[6] = {0x00C0, 0x0900, 0x0940, 0x0F00, 0x0300, 0x1640};
	struct tmx7_chan *c = &card->chan[ch];
	struct mpi_ack ack;
	u32 d[14];
	int i;

	memset(d, 0, sizeof(d));
	if (master) {
		set_byte(d, 0, 2);
		set_byte(d, 2, c->pbo_mode ? 4 : 0);
		set_byte(d, 4, c->pbo_mode ? 0 : 8);
	} else {
		set_byte(d, 1, 0x80);
		set_byte(d, 4, 8);
	}
	/* None of the five results is checked, so a failing message does not stop the rest; only the
	   first count words of d are sent, here bytes 0 to 11. */
	tunnel_cmd(card, 0x2422, d, 3, ch, &ack);

	memset(d, 0, sizeof(d));
	if (master) {
		set_byte(d, 0, clk_code[c->clkmode]);
		set_byte(d, 1, (u8)(c->annex + 1));
		set_byte(d, 3, c->pbo_mode && c->pbo_count ? c->pbo_val[0] : 0);
	} else {
		set_byte(d, 0, 7);
		set_byte(d, 1, 3);
	}
	for (i = 0; i < 6; i++)
		set_u16(d, 4 + 2 * i, profile[i]);
	tunnel_cmd(card, 0x2452, d, 14, ch, &ack);

	memset(d, 0, sizeof(d));
	set_byte(d, 5, 1);
	set_byte(d, 6, 1);
	d[2] = 100;
	tunnel_cmd(card, 0x842F, d, 4, ch, &ack);

	memset(d, 0, sizeof(d));
	set_byte(d, 5, 1);
	d[2] = 22;
	tunnel_cmd(card, 0x841F, d, 4, ch, &ack);

	memset(d, 0, sizeof(d));
	set_byte(d, 0, 1);
	if (master) {
		set_byte(d, 1, c->tcpam);
		/* A master with tcpam 6 sends its rate plus 8: a stored 5696 goes out as 5704. */
		set_u16(d, 2, (u16)(c->rate + (c->tcpam == 6 ? 8 : 0)));
	} else {
		set_byte(d, 1, 6);
		set_u16(d, 2, 12680);
	}
	tunnel_cmd(card, 0x2472, d, 1, ch, &ack);
}

/* Sends a PMD reset. Then, only when on_off is 1, it sends a master's port subtype and span
   profile, a PMD control, the five line messages and a final PMD control. A failing mpi_cmd ends
   it with -1; the line messages do not. A channel that is off stays reset and returns 0. The
   sleeps alone take 700 ms for a master and 600 ms for a slave. */
int configure_channel(struct tmx7_card *card, int ch)
{
	struct tmx7_chan *c;
	struct mpi_ack ack;
	u32 w[22];
	int master;

	if (!card || ch < 0 || ch >= TMX7_NCHAN)
		return -1;
	c = &card->chan[ch];
	/* Only role 1 is a master; 0 and the 3 that load_cfg stores for an unknown answer are both set
	   up as slaves. */
	master = c->role == 1;
	w[0] = (u32)ch;
	if (mpi_cmd(card, CMD_PMD_Reset, w, 1, &ack))
		return -1;
	if (c->on_off != 1)
		return 0;
	/* process context (probe, monitor): the waits give the CPU away */
	msleep(100);
	if (master) {
		w[0] = (u32)ch;
		if (mpi_cmd(card, CMD_PMD_CO_PortSubTypeSelect, w, 1, &ack))
			return -1;
		msleep(100);
		pmd_span_profile(card, ch, 5696000, w);
		if (mpi_cmd(card, CMD_PMD_SpanProfileGroupConfig, w, 22, &ack))
			return -1;
	}
	msleep(200);
	w[0] = (u32)ch;
	w[1] = master ? 1 : 0;
	w[2] = 2;
	if (mpi_cmd(card, CMD_PMD_Control, w, 3, &ack))
		return -1;
	msleep(200);
	pmd_send_line_set(card, ch, master);
	msleep(100);
	w[0] = (u32)ch;
	w[1] = 4;
	w[2] = 0;
	return mpi_cmd(card, CMD_PMD_Control, w, 3, &ack) ? -1 : 0;
}

int load_cfg(struct tmx7_card *card, int ch)
{
	struct tmx7_chan *c = &card->chan[ch];
	struct mpi_ack ack;
	u32 d[2];

	if (tunnel_cmd(card, 0x4802, NULL, 0, ch, &ack) == 0) {
		u8 role = pmd_reply_byte(&ack, 0);

		/* Role byte 1 gives 1, 2 gives 0, anything else 3. A slave's annex is byte 2 minus 1 in
		   two bits, so 2 gives 1 and 0 gives 3. tcpam is the low three bits of byte 19, and the
		   rate is bytes 4 and 5, low byte first. A failed query leaves these fields unchanged. */
		c->role = role == 1 ? 1 : role == 2 ? 0 : 3;
		if (c->role == 0)
			c->annex = (u8)(pmd_reply_byte(&ack, 2) - 1) & 3;
		c->tcpam = pmd_reply_byte(&ack, 19) & 7;
		c->rate = (u16)(pmd_reply_byte(&ack, 4) | (pmd_reply_byte(&ack, 5) << 8));
	}
	memset(d, 0, sizeof(d));
	set_byte(d, 0, 1);
	set_byte(d, 1, c->annex == 0 ? 0x66 : 0x68);
	if (tunnel_cmd(card, 0x2822, d, 2, ch, &ack) == 0) {
		/* Byte 8 maps to clkmode as the inverse of clk_code; any other value keeps the mode. */
		switch (pmd_reply_byte(&ack, 8)) {
		case 1:
			c->clkmode = 0;
			break;
		case 4:
			c->clkmode = 1;
			break;
		case 2:
			c->clkmode = 2;
			break;
		default:
			break;
		}
	}
	return 0;
}

/* The line statistics record; -1 (and a zero record) when the chip did
 * not give it, so that a caller can keep what it had. */
int read_statistic(u8 ch, struct tmx7_card *card, struct line_statistic *out)
{
	struct mpi_ack ack;

	memset(out, 0, sizeof(*out));
	if (ch >= TMX7_NCHAN)
		return -1;
	if (tunnel_cmd(card, 0x9432, NULL, 0, ch, &ack))
		return -1;
	out->snr_margin = (s8)pmd_reply_byte(&ack, 0);
	out->loop_atten = (s8)pmd_reply_byte(&ack, 1);
	out->es = pmd_reply_byte(&ack, 2);
	out->ses = pmd_reply_byte(&ack, 3);
	out->crc_anom = (u16)(pmd_reply_byte(&ack, 4) | (pmd_reply_byte(&ack, 5) << 8));
	out->losws = pmd_reply_byte(&ack, 6);
	out->uas = pmd_reply_byte(&ack, 7);
	out->extra_word = (u16)(pmd_reply_byte(&ack, 8) | (pmd_reply_byte(&ack, 9) << 8));
	out->extra_b1 = pmd_reply_byte(&ack, 10);
	out->extra_b2 = pmd_reply_byte(&ack, 11);
	out->extra_b3 = pmd_reply_byte(&ack, 12);
	return 0;
}

/* Always 0: after a failure out is the zero record, which the caller cannot tell from a reading of
   zeros. */
int get_statistic(u8 ch, struct tmx7_card *card, struct line_statistic *out)
{
	read_statistic(ch, card, out);
	return 0;
}
