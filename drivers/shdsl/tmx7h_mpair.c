/* Multi-pair groups: membership by the card's mapping word, and the
 * set-up of every group from its master or its slave end.  A set-up works
 * from the word it read at its start and never writes the word back: one
 * written through the control file meanwhile is the newer choice.  Its
 * waits sleep: it runs in the monitor's work, in process context. */
#include "tmx7h.h"

#include <linux/delay.h>

/* Index 0 means no group. For example, 0x10200 covers channels 0, 1 and 2 according to in_group. */
static const u32 mpair_words[6] = {0, 0x100, 0x10200, 0x1020300, 0x1000000, 0x1000100};

u32 mpair_word(int digit)
{
	return digit >= 0 && digit < 6 ? mpair_words[digit] : 0;
}

/* 0x100 covers channels 0 and 1, 0x10200 covers 0 to 2, both 0x1020300 and 0x1000100 cover all
   four, and 0x1000000 covers 0 and 3. Any other word, 0 included, covers none. */
static int in_group(u32 word, int ch)
{
	switch (word) {
	case 0x100:
		return ch < 2;
	case 0x10200:
		return ch < 3;
	case 0x1020300:
	case 0x1000100:
		return 1;
	case 0x1000000:
		return ch == 0 || ch == 3;
	default:
		return 0;
	}
}

int is_chan_in_mpair(struct tmx7_card *card, int ch)
{
	/* A channel outside 0 to 3 is never a member. */
	return ch >= 0 && ch < TMX7_NCHAN && in_group(card->mpair, ch);
}

/* `what` must be a string literal, because it is pasted into the format. */
#define MP_ERR(fn, what) printk(KERN_NOTICE "lintra: %s " what " error \n", fn)

/* Resets each member channel, then sends TC_FlowModify with word 0. It sleeps 100 ms after the
   resets and 1 s after the flow change. The first failed command ends it with -1, and any later
   members are not reset. */
static int mpair_prologue(struct tmx7_card *card, u32 word, const char *fn)
{
	struct mpi_ack ack;
	u32 w;
	int ch;

	for (ch = 0; ch < TMX7_NCHAN; ch++) {
		if (!in_group(word, ch))
			continue;
		w = (u32)ch;
		if (mpi_cmd(card, CMD_PMD_Reset, &w, 1, &ack)) {
			MP_ERR(fn, "CMD_PMD_Reset");
			return -1;
		}
	}
	msleep(100);
	w = 0;
	if (mpi_cmd(card, CMD_TC_FlowModify, &w, 1, &ack)) {
		MP_ERR(fn, "CMD_TC_FlowModify");
		return -1;
	}
	msleep(1000);
	return 0;
}

static int mpair_link_modify(struct tmx7_card *card, u32 word, int g, const char *fn)
{
	struct mpi_ack ack;
	/* These are the same words that tmx7_card_setup sends, except that word 7 is the group word
	   read when the set-up started. */
	u32 w[9] = {(u32)g, 1, card->chan[g].fill, 1, 0, 0, 0xFF03, word, 0};

	if (mpi_cmd(card, CMD_HDLC_TC_LinkModify, w, 9, &ack)) {
		MP_ERR(fn, "CMD_HDLC_TC_LinkModify");
		return -1;
	}
	return 0;
}

static int mpair_span(struct tmx7_card *card, int g, const char *fn)
{
	struct mpi_ack ack;
	u32 w[22];

	/* The 22 words come entirely from pmd_span_profile for the group's leading channel g. */
	pmd_span_profile(card, g, 15196000, w);
	if (mpi_cmd(card, CMD_PMD_SpanProfileGroupConfig, w, 22, &ack)) {
		MP_ERR(fn, "CMD_PMD_SpanProfileGroupConfig");
		return -1;
	}
	return 0;
}

static int pmd_control(struct tmx7_card *card, int g, u32 a, u32 b)
{
	struct mpi_ack ack;
	u32 w[3] = {(u32)g, a, b};

	return mpi_cmd(card, CMD_PMD_Control, w, 3, &ack);
}

static int xmii_modify(struct tmx7_card *card, int ch)
{
	struct mpi_ack ack;
	u32 w[7] = {(u32)ch, 1, 1, 0, 0, 0, 0};

	return mpi_cmd(card, CMD_xMII_Modify, w, 7, &ack);
}

/* With 0x1000100 there are two leading channels, 0 and 2, since g = 2 * l. Every other word has
   one leading channel, 0. This matches the leaders the monitor sends link control to. */
static int leader_count(u32 word)
{
	return word == 0x1000100 ? 2 : 1;
}

int mpair_master(struct tmx7_card *card)
{
	static const char fn[] = "mpair_master";
	u32 word = card->mpair;
	struct mpi_ack ack;
	int l, ch;

	if (mpair_prologue(card, word, fn))
		return -1;
	for (l = 0; l < leader_count(word); l++) {
		int g = 2 * l;
		u32 w = (u32)g;

		if (mpair_link_modify(card, word, g, fn))
			return -1;
		if (mpi_cmd(card, CMD_PMD_CO_PortSubTypeSelect, &w, 1, &ack)) {
			MP_ERR(fn, "CMD_PMD_CO_PortSubTypeSelect");
			return -1;
		}
		msleep(100);
		if (mpair_span(card, g, fn))
			return -1;
		if (pmd_control(card, g, 1, 2)) {
			MP_ERR(fn, "CMD_PMD_Control");
			return -1;
		}
		msleep(100);
		/* With two leaders this loop runs once per leader, so each member channel gets its line
		   set and xMII change twice. */
		for (ch = 0; ch < TMX7_NCHAN; ch++) {
			if (!in_group(word, ch))
				continue;
			pmd_send_line_set(card, ch, 1);
			if (xmii_modify(card, ch))
				return -1;
		}
		msleep(100);
		if (pmd_control(card, g, 4, 0))
			return -1;
	}
	printk(KERN_NOTICE "lintra: %s -----------------------------------------\n \n", fn);
	return 0;
}

int mpair_slave(struct tmx7_card *card)
{
	static const char fn[] = "mpair_slave";
	u32 word = card->mpair;
	int l, ch;

	/* Unlike the master, the slave selects no port subtype and sends PMD_Control with 0 instead of
	   1. */
	printk(KERN_NOTICE
	       "lintra: %s ----------------MPAIR_SLAVE-------------\n----------------MPAIR_SLAVE-------------\n \n",
	       fn);
	if (mpair_prologue(card, word, fn))
		return -1;
	for (l = 0; l < leader_count(word); l++) {
		int g = 2 * l;

		if (mpair_link_modify(card, word, g, fn))
			return -1;
		if (mpair_span(card, g, fn))
			return -1;
		if (pmd_control(card, g, 0, 2)) {
			MP_ERR(fn, "CMD_PMD_Control");
			return -1;
		}
		msleep(100);
		for (ch = 0; ch < TMX7_NCHAN; ch++)
			if (in_group(word, ch))
				pmd_send_line_set(card, ch, 0);
		msleep(100);
		if (pmd_control(card, g, 4, 0))
			return -1;
		/* This loop sends xMII_Modify to all four channels, members or not, and does so only after
		   the final PMD_Control. */
		for (ch = 0; ch < TMX7_NCHAN; ch++)
			if (xmii_modify(card, ch))
				return -1;
	}
	printk(KERN_NOTICE "lintra: %s ----------------------------------------\n \n", fn);
	return 0;
}
