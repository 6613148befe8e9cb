/* Control files of a line channel: /sys/class/net/<if>/qk_private/.
 * A write changes the driver's records only; the chip follows at the
 * next apply, carried out by the link monitor. */
#include "tmx7h.h"

#include <linux/device.h>
#include <linux/sysfs.h>
#include <asm/io.h>

static const char fname[] = "device";

static struct tmx7_priv *cd_priv(struct class_device *cd)
{
	return netdev_priv(to_net_dev(cd));
}

static int chan_up(const struct tmx7_chan *c)
{
	return c->link_state == LINK_UP;
}

static int up_or_master(const struct tmx7_chan *c)
{
	return chan_up(c) || c->role == 1;
}

/* a bounded, terminated copy of what was written */
static void text_copy(char *dst, size_t size, const char *buf, size_t count)
{
	size_t n = count < size - 1 ? count : size - 1;

	memcpy(dst, buf, n);
	dst[n] = '\0';
}

/* Guards the interfaces' `stopping` flags and the cards' handler counts.
 * An open file keeps its interface's private data alive, not the card: a
 * handler learns there, under this lock, whether the card is still its. */
static DEFINE_SPINLOCK(files_lock);

/* A control-file handler holds the card for as long as it reads or writes
 * the card, its channels or its registers; the removal refuses new ones
 * and waits for those in flight before the interfaces and the card go. */
static int files_enter(struct tmx7_priv *p)
{
	int ok;

	spin_lock(&files_lock);
	ok = !p->stopping;
	if (ok)
		p->card->files_busy++;
	spin_unlock(&files_lock);
	return ok;
}

/* The last thing a handler does with its card: the wake-up goes under the
 * lock, since the removal may free the card as soon as it sees none busy. */
static void files_leave(struct tmx7_priv *p)
{
	struct tmx7_card *card = p->card;

	spin_lock(&files_lock);
	if (--card->files_busy == 0)
		wake_up(&card->wait);
	spin_unlock(&files_lock);
}

static int files_idle(struct tmx7_card *card)
{
	int idle;

	spin_lock(&files_lock);
	idle = card->files_busy == 0;
	spin_unlock(&files_lock);
	return idle;
}

/* The first step of the removal, and of a probe that fails once it made
 * interfaces: no handler takes the card any more.  A probe that failed
 * midway has interfaces for the first channels only. */
void tmx7_sysfs_stop(struct tmx7_card *card)
{
	int ch;

	spin_lock(&files_lock);
	for (ch = 0; ch < TMX7_NCHAN; ch++)
		if (card->ndev[ch])
			((struct tmx7_priv *)netdev_priv(card->ndev[ch]))->stopping = 1;
	spin_unlock(&files_lock);
}

/* Called after tmx7_sysfs_stop(): those in flight end. */
void tmx7_sysfs_quiesce(struct tmx7_card *card)
{
	wait_event(card->wait, files_idle(card));
}

/* The channel record as one consistent copy, taken holding the card;
 * 0 once the removal has begun. */
static int chan_copy(struct class_device *cd, struct tmx7_chan *out)
{
	struct tmx7_priv *p = cd_priv(cd);

	if (!files_enter(p))
		return 0;
	spin_lock(&p->card->stat_lock);
	*out = *p->chan;
	spin_unlock(&p->card->stat_lock);
	files_leave(p);
	return 1;
}

static ssize_t show_link_state(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s", chan_up(&copy) ? "1" : "0");
}

static ssize_t show_mode(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s",
			 c->role == 1   ? "master"
			 : c->role == 0 ? "slave"
					: "unknown role");
}

static ssize_t store_mode(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] == '0') {
		c->role = 0;
		c->annex = 2;
	} else if (buf[0] == '1') {
		c->role = 1;
	}
	files_leave(p);
	return count;
}

static ssize_t show_annex(struct class_device *cd, char *buf)
{
	static const char *const names[] = {"A", "B", "AB", "unknown annex"};
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (!up_or_master(c))
		return 0;
	return scnprintf(buf, PAGE_SIZE, "%s", names[c->annex]);
}

static ssize_t store_annex(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] >= '0' && buf[0] <= '2')
		c->annex = (unsigned int)(buf[0] - '0');
	files_leave(p);
	return count;
}

static ssize_t show_rate(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (!up_or_master(c))
		return 0;
	return scnprintf(buf, PAGE_SIZE, "%d", c->rate);
}

#define RATE_MAX 15296

static int digit_in_base(char ch, unsigned int base)
{
	unsigned int d;

	if (ch >= '0' && ch <= '9')
		d = (unsigned int)(ch - '0');
	else if (ch >= 'a' && ch <= 'f')
		d = (unsigned int)(ch - 'a') + 10;
	else if (ch >= 'A' && ch <= 'F')
		d = (unsigned int)(ch - 'A') + 10;
	else
		return -1;
	return d < base ? (int)d : -1;
}

/* The number at the start of the text (0x hexadecimal, leading 0 octal,
 * else decimal, up to the first character that does not fit), held at
 * RATE_MAX once it passes the range so that no length of text wraps it.
 * 0 when the text does not start with a number. */
static unsigned long rate_parse(const char *buf, size_t count)
{
	unsigned int base = 10;
	unsigned long v = 0;
	size_t i = 0;
	int d;

	if (count > 2 && buf[0] == '0' && (buf[1] == 'x' || buf[1] == 'X') &&
	    digit_in_base(buf[2], 16) >= 0) {
		base = 16;
		i = 2;
	} else if (count && buf[0] == '0') {
		base = 8;
	}
	for (; i < count && (d = digit_in_base(buf[i], base)) >= 0; i++) {
		v = v * base + (unsigned long)d;
		if (v > RATE_MAX)
			v = RATE_MAX;
	}
	return v;
}

static ssize_t store_rate(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	unsigned long v;

	if (!count)
		return 0;
	/* clamped to the range first, then cut to the 64 kbit/s step; a rate
	 * of 0 is no rate and leaves the setting as it was */
	v = rate_parse(buf, count) & ~63UL;
	if (!files_enter(p))
		return -ENODEV;
	if (v)
		p->chan->rate = (u16)v;
	files_leave(p);
	return count;
}

static ssize_t show_tcpam(struct class_device *cd, char *buf)
{
	static const char *const names[] = {"TCPAM4",  "TCPAM8",  "TCPAM16",
					    "TCPAM32", "TCPAM64", "TCPAM128"};
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (!up_or_master(c))
		return 0;
	if (c->tcpam >= 1 && c->tcpam <= 6)
		return scnprintf(buf, PAGE_SIZE, "%s", names[c->tcpam - 1]);
	return scnprintf(buf, PAGE_SIZE, "unknown TCPAM");
}

static ssize_t store_tcpam(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] >= '1' && buf[0] <= '6')
		c->tcpam = (unsigned int)(buf[0] - '0');
	files_leave(p);
	return count;
}

static ssize_t show_pbo_mode(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s", c->role == 1 && c->pbo_mode ? "Forced" : "Normal");
}

static ssize_t store_pbo_mode(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] == '0')
		c->pbo_mode = 0;
	else if (buf[0] == '1')
		c->pbo_mode = 1;
	files_leave(p);
	return count;
}

static ssize_t show_pbo_val(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;
	size_t len = 0;
	int i;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	for (i = 0; i < c->pbo_count && i < 16; i++)
		len += scnprintf(buf + len, PAGE_SIZE - len, "%s%d", i ? ":" : "", c->pbo_val[i]);
	return (ssize_t)len;
}

static ssize_t store_pbo_val(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;
	u8 vals[16];
	size_t i = 0;
	int n = 0, k;

	if (!count)
		return 0;
	while (i < count && n < 16) {
		if (buf[i] >= '0' && buf[i] <= '9') {
			unsigned int v = 0;

			while (i < count && buf[i] >= '0' && buf[i] <= '9') {
				if (v < 1000)
					v = v * 10 + (unsigned int)(buf[i] - '0');
				i++;
			}
			vals[n++] = v > 31 ? 31 : (u8)v;
		}
		i++;
	}
	if (!files_enter(p))
		return -ENODEV;
	for (k = 0; k < n; k++)
		c->pbo_val[k] = vals[k];
	c->pbo_count = (u8)n;
	files_leave(p);
	return count;
}

static ssize_t show_clkmode(struct class_device *cd, char *buf)
{
	static const char *const names[] = {"plesio", "sync", "plesio-ref", ""};
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (!up_or_master(c))
		return 0;
	return scnprintf(buf, PAGE_SIZE, "%s", names[c->clkmode]);
}

static ssize_t store_clkmode(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] >= '0' && buf[0] <= '2')
		c->clkmode = (unsigned int)(buf[0] - '0');
	files_leave(p);
	return count;
}

static ssize_t store_apply_cfg(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] == '1')
		p->chan->apply = 1;
	files_leave(p);
	return count;
}

static ssize_t show_crc16(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s", copy.crc16 ? "crc16" : "crc32");
}

static ssize_t store_crc16(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] == '0')
		c->crc16 = 0;
	else if (buf[0] == '1')
		c->crc16 = 1;
	files_leave(p);
	return count;
}

static ssize_t show_fill_7e(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s", copy.fill == 0x7E ? "7E" : "FF");
}

static ssize_t store_fill_7e(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] == '0')
		c->fill = 0xFF;
	else if (buf[0] == '1')
		c->fill = 0x7E;
	files_leave(p);
	return count;
}

static ssize_t store_debug(struct class_device *cd, const char *buf, size_t count)
{
	if (!count)
		return 0;
	if (buf[0] == '1')
		debug_recv = debug_recv == 40 ? 0 : 40;
	return count;
}

static void __iomem *pwr_reg(struct tmx7_priv *p)
{
	return (u8 __iomem *)p->regs + (p->ch < 2 ? PWR_CTRL01 : PWR_CTRL23);
}

static ssize_t show_pwr_bit(struct class_device *cd, char *buf, u8 bit)
{
	struct tmx7_priv *p = cd_priv(cd);
	u8 v;

	/* the registers are unmapped with the card */
	if (!files_enter(p))
		return -ENODEV;
	v = readb(pwr_reg(p));
	files_leave(p);
	return scnprintf(buf, PAGE_SIZE, "%s", v & bit ? "1" : "0");
}

static ssize_t show_pwron(struct class_device *cd, char *buf)
{
	return show_pwr_bit(cd, buf, PWR_ON);
}

static ssize_t store_pwron(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	void __iomem *reg = pwr_reg(p);

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	/* line power goes onto the pair only when asked for in so many words */
	if (buf[0] == '0')
		writeb(readb(reg) & ~PWR_ON, reg);
	else if (buf[0] == '1')
		writeb(readb(reg) | PWR_ON, reg);
	files_leave(p);
	return count;
}

static ssize_t show_pwrovl(struct class_device *cd, char *buf)
{
	return show_pwr_bit(cd, buf, PWR_OVL);
}

static ssize_t show_pwrunb(struct class_device *cd, char *buf)
{
	return show_pwr_bit(cd, buf, PWR_UNB);
}

static ssize_t show_pwr_source(struct class_device *cd, char *buf)
{
	struct tmx7_priv *p = cd_priv(cd);
	int v;

	if (!files_enter(p))
		return -ENODEV;
	v = p->card->pwr_source;
	files_leave(p);
	return scnprintf(buf, PAGE_SIZE, "%d", v);
}

static ssize_t show_mpair(struct class_device *cd, char *buf)
{
	struct tmx7_priv *p = cd_priv(cd);
	int v;

	if (!files_enter(p))
		return -ENODEV;
	v = (int)p->card->mpair;
	files_leave(p);
	return scnprintf(buf, PAGE_SIZE, "%i\n", v);
}

static ssize_t store_mpair(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);

	if (!count)
		return 0;
	if (!files_enter(p))
		return -ENODEV;
	if (buf[0] >= '0' && buf[0] <= '5')
		p->card->mpair = mpair_word(buf[0] - '0');
	files_leave(p);
	return count;
}

static ssize_t show_on_off(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	return scnprintf(buf, PAGE_SIZE, "%s", copy.on_off == 1 ? "on\n" : "off\n");
}

static ssize_t store_on_off(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	char text[64];
	int on;

	if (!count)
		return 0;
	text_copy(text, sizeof(text), buf, count);
	on = simple_strtol(text, NULL, 10) == 1;
	if (!files_enter(p))
		return -ENODEV;
	p->chan->on_off = on ? 1 : 0;
	p->chan->apply = 1;
	files_leave(p);
	return count;
}

/* ---- statistics and time files ---- */

static void pm_counters(struct tmx7_priv *p, struct mpi_ack *ack, int *ok)
{
	u32 w = (u32)p->ch;

	memset(ack, 0, sizeof(*ack));
	*ok = mpi_cmd(p->card, CMD_HDLC_TC_LinkPMParamGet, &w, 1, ack) == 0;
}

/* The chip's error-second counters are 8 bits wide, the CRC anomaly
 * counter 16: a difference from the baseline is taken in that width, so
 * a counter that wrapped since the reset still shows what it counted. */
static void stats_update(struct tmx7_priv *p, const struct line_statistic *ls, int ls_ok,
			 const struct mpi_ack *ack, int ack_ok)
{
	u32 *s = p->stats;
	int i;

	spin_lock(&p->card->stat_lock);
	if (ls_ok) {
		s[0] = (u8)(ls->es - s[5]);
		s[1] = (u8)(ls->ses - s[6]);
		s[2] = (u16)(ls->crc_anom - s[7]);
		s[3] = (u8)(ls->losws - s[8]);
		s[4] = (u8)(ls->uas - s[9]);
	}
	for (i = 0; i < 12; i++)
		if (ack_ok && (u32)(3 + i) < ack->count)
			s[10 + i] += ack->words[3 + i];
	spin_unlock(&p->card->stat_lock);
}

static ssize_t show_statistics(struct class_device *cd, char *buf)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct line_statistic ls;
	struct mpi_ack ack;
	u32 s[22];
	int ls_ok, ok;

	if (!files_enter(p))
		return -ENODEV;
	/* a failed exchange keeps the counters last shown */
	ls_ok = read_statistic((u8)p->ch, p->card, &ls) == 0;
	pm_counters(p, &ack, &ok);
	stats_update(p, &ls, ls_ok, &ack, ok);
	spin_lock(&p->card->stat_lock);
	memcpy(s, p->stats, sizeof(s));
	spin_unlock(&p->card->stat_lock);
	files_leave(p);
	return scnprintf(
		buf, PAGE_SIZE,
		"\tSNR Margin=%d\n\tLoop Attenuation=%d\n"
		"\tCounters: ES=%u SES=%u CRC_Anom=%u LOSWS=%u UAS=%u\n"
		"\tTX: To line=%u Recv from mii=%u Aborted=%u Oversized=%u Error marked=%u\n"
		"\tRX: From line=%u CRCE=%u Aborted=%u Ivalid frames=%u to mii=%u to miiE=%u overflow=%u\n",
		ls.snr_margin, ls.loop_atten, s[0], s[1], s[2], s[3], s[4], s[10], s[11], s[12],
		s[13], s[14], s[15], s[16], s[17], s[18], s[19], s[20], s[21]);
}

static ssize_t store_statistics(struct class_device *cd, const char *buf, size_t count)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct tmx7_chan *c = p->chan;
	struct line_statistic ls;
	struct timeval now;
	int ok;

	if (!count)
		return 0;
	if (buf[0] != '1')
		return count;
	if (!files_enter(p))
		return -ENODEV;
	/* no baselines from the chip: the reset does not happen */
	ok = read_statistic((u8)p->ch, p->card, &ls) == 0;
	if (!ok) {
		files_leave(p);
		return count;
	}
	tmx7_now(&now);
	spin_lock(&p->card->stat_lock);
	memset(p->stats, 0, sizeof(p->stats));
	p->stats[5] = ls.es;
	p->stats[6] = ls.ses;
	p->stats[7] = ls.crc_anom;
	p->stats[8] = ls.losws;
	p->stats[9] = ls.uas;
	c->total_uptime = 0;
	/* an up period restarts only on a link that is up */
	if (chan_up(c)) {
		c->up_since = now;
	} else {
		c->up_since.tv_sec = 0;
		c->up_since.tv_usec = 0;
	}
	c->stat_start = now;
	spin_unlock(&p->card->stat_lock);
	files_leave(p);
	return count;
}

static ssize_t show_statistics_row(struct class_device *cd, char *buf)
{
	struct tmx7_priv *p = cd_priv(cd);
	struct line_statistic ls;
	struct mpi_ack ack;
	int ok;

	if (!files_enter(p))
		return -ENODEV;
	get_statistic((u8)p->ch, p->card, &ls);
	pm_counters(p, &ack, &ok);
	files_leave(p);
	if (!ok)
		return scnprintf(buf, PAGE_SIZE, "Error Getting statistic");
	return scnprintf(buf, PAGE_SIZE, "%d %d %u %u %u %u %u %u %u %u %u", ls.snr_margin,
			 ls.loop_atten, ls.es, ls.ses, ls.crc_anom, ls.losws, ls.uas, ls.extra_word,
			 ls.extra_b1, ls.extra_b2, ls.extra_b3);
}

static ssize_t show_time(char *buf, s32 t)
{
	return scnprintf(buf, PAGE_SIZE, "%i d %02i:%02i:%02i\n", t / 86400, (t % 86400) / 3600,
			 (t % 86400 % 3600) / 60, t % 60);
}

/* An up period runs while the link is up and the monitor has stamped
 * its start; an apply request clears the stamp before the chip reports
 * the link down, and counting from 0 would show the time since boot. */
static int period_running(const struct tmx7_chan *c)
{
	return chan_up(c) && (c->up_since.tv_sec || c->up_since.tv_usec);
}

static s32 secs_until_now(const struct timeval *from)
{
	struct timeval now;

	tmx7_now(&now);
	return tmx7_secs_between(from, &now);
}

static ssize_t show_uptime(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (!period_running(c))
		return scnprintf(buf, PAGE_SIZE, "0 d 00:00:00\n");
	return show_time(buf, secs_until_now(&c->up_since));
}

static ssize_t show_uptime_all(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;
	s32 t;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	t = (s32)c->total_uptime;
	if (period_running(c))
		t += secs_until_now(&c->up_since);
	return show_time(buf, t);
}

static ssize_t show_downtime_all(struct class_device *cd, char *buf)
{
	struct tmx7_chan copy, *c = &copy;
	s32 t;

	if (!chan_copy(cd, &copy))
		return -ENODEV;
	if (period_running(c))
		t = tmx7_secs_between(&c->stat_start, &c->up_since);
	else
		t = secs_until_now(&c->stat_start);
	return show_time(buf, t - (s32)c->total_uptime);
}

static CLASS_DEVICE_ATTR(link_state, 0444, show_link_state, NULL);
static CLASS_DEVICE_ATTR(mode, 0644, show_mode, store_mode);
static CLASS_DEVICE_ATTR(annex, 0644, show_annex, store_annex);
static CLASS_DEVICE_ATTR(rate, 0644, show_rate, store_rate);
static CLASS_DEVICE_ATTR(tcpam, 0644, show_tcpam, store_tcpam);
static CLASS_DEVICE_ATTR(pbo_mode, 0644, show_pbo_mode, store_pbo_mode);
static CLASS_DEVICE_ATTR(pbo_val, 0644, show_pbo_val, store_pbo_val);
static CLASS_DEVICE_ATTR(clkmode, 0644, show_clkmode, store_clkmode);
static CLASS_DEVICE_ATTR(apply_cfg, 0200, NULL, store_apply_cfg);
static CLASS_DEVICE_ATTR(crc16, 0644, show_crc16, store_crc16);
static CLASS_DEVICE_ATTR(fill_7e, 0644, show_fill_7e, store_fill_7e);
static CLASS_DEVICE_ATTR(statistics, 0644, show_statistics, store_statistics);
static CLASS_DEVICE_ATTR(statistics_row, 0444, show_statistics_row, NULL);
static CLASS_DEVICE_ATTR(debug, 0200, NULL, store_debug);
static CLASS_DEVICE_ATTR(pwron, 0644, show_pwron, store_pwron);
static CLASS_DEVICE_ATTR(pwrovl, 0444, show_pwrovl, NULL);
static CLASS_DEVICE_ATTR(pwrunb, 0444, show_pwrunb, NULL);
static CLASS_DEVICE_ATTR(pwr_source, 0444, show_pwr_source, NULL);
static CLASS_DEVICE_ATTR(mpair, 0644, show_mpair, store_mpair);
static CLASS_DEVICE_ATTR(uptime, 0444, show_uptime, NULL);
static CLASS_DEVICE_ATTR(uptime_all, 0444, show_uptime_all, NULL);
static CLASS_DEVICE_ATTR(downtime_all, 0444, show_downtime_all, NULL);
static CLASS_DEVICE_ATTR(on_off, 0644, show_on_off, store_on_off);

static struct attribute *tmx7_attr[] = {
	&class_device_attr_link_state.attr,     &class_device_attr_mode.attr,
	&class_device_attr_annex.attr,          &class_device_attr_rate.attr,
	&class_device_attr_tcpam.attr,          &class_device_attr_pbo_mode.attr,
	&class_device_attr_pbo_val.attr,        &class_device_attr_clkmode.attr,
	&class_device_attr_apply_cfg.attr,      &class_device_attr_crc16.attr,
	&class_device_attr_fill_7e.attr,        &class_device_attr_statistics.attr,
	&class_device_attr_statistics_row.attr, &class_device_attr_debug.attr,
	&class_device_attr_pwron.attr,          &class_device_attr_pwrovl.attr,
	&class_device_attr_pwrunb.attr,         &class_device_attr_pwr_source.attr,
	&class_device_attr_mpair.attr,          &class_device_attr_uptime.attr,
	&class_device_attr_uptime_all.attr,     &class_device_attr_downtime_all.attr,
	&class_device_attr_on_off.attr,         NULL,
};

static struct attribute_group tmx7_group = {
	.name = "qk_private",
	.attrs = tmx7_attr,
};

int tmx7_sysfs_register(struct net_device *ndev)
{
	struct tmx7_priv *p = netdev_priv(ndev);
	int grc, lrc;

	grc = sysfs_create_group(&ndev->class_dev.kobj, &tmx7_group);
	lrc = sysfs_create_link(&ndev->class_dev.kobj, &p->dev->kobj, fname);
	if (grc || lrc) {
		/* leave nothing half made: the caller only unregisters */
		if (!grc)
			sysfs_remove_group(&ndev->class_dev.kobj, &tmx7_group);
		if (!lrc)
			sysfs_remove_link(&ndev->class_dev.kobj, fname);
		return grc ? grc : lrc;
	}
	return 0;
}

void tmx7_sysfs_remove(struct net_device *ndev)
{
	sysfs_remove_group(&ndev->class_dev.kobj, &tmx7_group);
	sysfs_remove_link(&ndev->class_dev.kobj, fname);
}
