/* Channel statistics: jitter-buffer and RTCP figures of the driver,
 * and their averages over the connections of a channel. */
#include <string.h>

#include "ab_int.h"
#include "devio.h"
#include "tapi.h"

// The record is zeroed first, so any field the driver leaves unset reads 0. Only a result of
// exactly -1 counts as a failure.
int ab_stat_jb_read(ab_chan_t *chan, tapi_jb_stat_t *rec)
{
	memset(rec, 0, sizeof(*rec));
	if (devio_ioctl(chan->rtp_fd, IFX_TAPI_JB_STATISTICS_GET, (unsigned long)rec) == -1) {
		ab_err_set(ab_err_IOCTL, "Jitter Buffer statistics get ioctl error");
		return -1;
	}
	return 0;
}

void ab_stat_jb_copy(ab_chan_t *chan, const tapi_jb_stat_t *rec)
{
	// A type that is neither fixed nor adaptive leaves tp as it was.
	if (rec->type == IFX_TAPI_JB_TYPE_FIXED)
		chan->tp = 0;
	else if (rec->type == IFX_TAPI_JB_TYPE_ADAPTIVE)
		chan->tp = 1;
	chan->BS = rec->BS;
	chan->maxBS = rec->maxBS;
	chan->minBS = rec->minBS;
	chan->POD = rec->POD;
	chan->maxPOD = rec->maxPOD;
	chan->minPOD = rec->minPOD;
	chan->nPks = rec->nPks;
	chan->nInv = rec->nInv;
	chan->nLate = rec->nLate;
	chan->nEarly = rec->nEarly;
	chan->nResync = rec->nResync;
	chan->nIsUn = rec->nIsUn;
	chan->nIsNoUn = rec->nIsNoUn;
	chan->nIsIncr = rec->nIsIncr;
	chan->nSkDecr = rec->nSkDecr;
	chan->nDsDecr = rec->nDsDecr;
	chan->nDsOwrf = rec->nDsOwrf;
	chan->nSid = rec->nSid;
	chan->nRecvBytesH = rec->nRecvBytesH;
	chan->nRecvBytesL = rec->nRecvBytesL;
}

/* Share of `count` in `pks` packets, in percent; a connection without
 * packets has none. */
static double pc_of(uint32_t count, uint32_t pks)
{
	// For example, 5 of 200 packets gives 2.5.
	if (pks == 0)
		return 0.0;
	return 100.0 * (double)count / (double)pks;
}

/* Running mean over the connections: each connection weighs the same. */
static double mean_step(double prev, double cur, int n)
{
	// For example, with n=3, prev 2.0 and cur 6.0: (6+6)/4 = 3.0.
	return ((double)n * prev + cur) / (double)(n + 1);
}

void ab_stat_jb_average(ab_chan_t *chan, const tapi_jb_stat_t *rec)
{
	// A negative con_N is treated as 0, so the first connection's figures are taken as they are.
	int n = chan->con_N < 0 ? 0 : chan->con_N;
	double n1 = (double)n + 1.0;
	// The result is truncated. For example, n=1, PksAvg 100 and nPks 201 give 50 + 100.5 = 150.5,
	// stored as 150.
	double avg = (double)n / n1 * (double)chan->PksAvg + (double)rec->nPks / n1;

	chan->PksAvg = (uint32_t)avg;
	chan->invPC = mean_step(chan->invPC, pc_of(rec->nInv, rec->nPks), n);
	chan->latePC = mean_step(chan->latePC, pc_of(rec->nLate, rec->nPks), n);
	chan->earlyPC = mean_step(chan->earlyPC, pc_of(rec->nEarly, rec->nPks), n);
	chan->resyncPC = mean_step(chan->resyncPC, pc_of(rec->nResync, rec->nPks), n);
}

int ab_stat_jb_refresh(ab_chan_t *chan)
{
	tapi_jb_stat_t rec;

	// A channel that is down returns 0 without reading, so its fields keep their last values.
	if (!chan->is_up)
		return 0;
	if (ab_stat_jb_read(chan, &rec))
		return -1;
	ab_stat_jb_copy(chan, &rec);
	return 0;
}

int ab_stat_rtcp_refresh(ab_chan_t *chan)
{
	tapi_rtcp_stat_t rec;

	if (!chan->is_up)
		return 0;
	memset(&rec, 0, sizeof(rec));
	if (devio_ioctl(chan->rtp_fd, IFX_TAPI_PKT_RTCP_STATISTICS_GET, (unsigned long)&rec)) {
		ab_err_set(ab_err_IOCTL, "RTCP statistics get ioctl error");
		return -1;
	}
	chan->ssrc = rec.ssrc;
	chan->rtp_ts = rec.rtp_ts;
	chan->psent = rec.psent;
	chan->osent = rec.osent;
	chan->rtcp_word24 = rec.word24;
	// The low 8 bits hold the fraction and the rest holds the count; 0x0305 gives fraction 5 and
	// lost 3.
	chan->fraction = (uint8_t)(rec.lost & 0xFF);
	chan->lost = rec.lost >> 8;
	chan->last_seq = rec.last_seq;
	chan->jitter = rec.jitter;
	return 0;
}
