/* Hardware events: one TAPI event of a chip, translated. */
#include <string.h>

#include "ab_int.h"
#include "devio.h"
#include "tapi.h"

/* A driver that always claims more events must not hold us forever. */
#define AB_DRAIN_MAX 64

// Exact event ids are matched first. A DTMF digit takes bits 16 to 23 of data, plus 0x200 for the
// local flag and 0x100 for the network flag. A pulse digit takes its count from bits 8 to 15: a
// count of 5 gives '5', and 11 gives '0'.
static void evt_translate(uint32_t id, uint32_t data, ab_dev_event_t *evt)
{
	switch (id) {
	case IFX_TAPI_EVENT_FXS_ONHOOK:
		evt->id = ab_dev_event_FXS_ONHOOK;
		return;
	case IFX_TAPI_EVENT_FXS_OFFHOOK:
		evt->id = ab_dev_event_FXS_OFFHOOK;
		return;
	case IFX_TAPI_EVENT_DTMF_DIGIT:
		evt->id = ab_dev_event_FXS_DIGIT_TONE;
		evt->data = (int)((data >> 16) & 0xFF);
		if (data & IFX_TAPI_DTMF_FLAG_L)
			evt->data += AB_DIGIT_FLAG_LOCAL;
		if (data & IFX_TAPI_DTMF_FLAG_N)
			evt->data += AB_DIGIT_FLAG_NETWORK;
		return;
	case IFX_TAPI_EVENT_PULSE_DIGIT: {
		unsigned int cnt = (data >> 8) & 0xFF;
		evt->id = ab_dev_event_FXS_DIGIT_PULSE;
		evt->data = (cnt == 11) ? '0' : (int)('0' + cnt);
		return;
	}
	case IFX_TAPI_EVENT_FXO_RING_START:
		evt->id = ab_dev_event_FXO_RINGING;
		evt->data = 1;
		return;
	case IFX_TAPI_EVENT_FXO_RING_STOP:
		evt->id = ab_dev_event_FXO_RINGING;
		evt->data = 0;
		return;
	case IFX_TAPI_EVENT_FAXMODEM_CED:
		evt->id = ab_dev_event_FM_CED;
		evt->data = 1;
		return;
	case IFX_TAPI_EVENT_FAXMODEM_CEDEND:
		evt->id = ab_dev_event_FM_CED;
		evt->data = 0;
		return;
	default:
		break;
	}
	// Ids not matched above are sorted by the class in their top byte. COD and TONE keep only the
	// low byte as data; any other id is passed whole as UNKNOWN.
	switch (id >> 24) {
	case IFX_TAPI_EVENT_CLASS_COD:
		evt->id = ab_dev_event_COD;
		evt->data = (int)(id & 0xFF);
		break;
	case IFX_TAPI_EVENT_CLASS_TONE:
		evt->id = ab_dev_event_TONE;
		evt->data = (int)(id & 0xFF);
		break;
	default:
		evt->id = ab_dev_event_UNKNOWN;
		evt->data = (int)id;
		break;
	}
}

int ab_dev_event_get(ab_dev_t *dev, ab_dev_event_t *evt, unsigned char *chan_available)
{
	tapi_event_t rec;
	unsigned int ch;
	int err;

	unsigned char known_dummy;

	if (!chan_available)
		chan_available = &known_dummy;
	memset(evt, 0, sizeof(*evt));
	*chan_available = 0;

	memset(&rec, 0, sizeof(rec));
	// The channel field starts as "none", and chan_available is set only when the returned value
	// differs from it.
	rec.ch = IFX_TAPI_EVENT_CH_NONE;
	err = devio_ioctl(dev->cfg_fd, IFX_TAPI_EVENT_GET, (unsigned long)&rec);
	if (err) {
		ab_err_set(ab_err_IOCTL, "Getting event (ioctl)");
		return err;
	}
	// With no event, the caller gets an all-zero record (id NONE, more 0) and success.
	if (rec.id == IFX_TAPI_EVENT_NONE)
		return 0;

	ch = rec.ch;
	// Driver channel 0 becomes 1 and channel 1 becomes 0, matching the chip's two records, where
	// record 2k is chip channel 2.
	evt->ch = (uint8_t)((ch + 1) % 2);
	evt->more = (uint8_t)rec.more;
	evt_translate(rec.id, rec.data, evt);
	if (ch != IFX_TAPI_EVENT_CH_NONE)
		*chan_available = 1;
	return 0;
}

// Events read here are discarded. The loop ends when the chip reports no further events, or after
// AB_DRAIN_MAX reads.
int ab_dev_events_drain(ab_dev_t *dev)
{
	for (int i = 0; i < AB_DRAIN_MAX; i++) {
		ab_dev_event_t evt;
		unsigned char ca;

		if (ab_dev_event_get(dev, &evt, &ca))
			return -1;
		if (!evt.more)
			return 0;
	}
	return 0;
}
