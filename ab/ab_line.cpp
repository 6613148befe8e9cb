/* Line control: feed, ringing, tones, hook and dialling of one port,
 * with the cached state that spares repeated requests. */
#include <string.h>

#include "ab_int.h"
#include "devio.h"
#include "tapi.h"

#define AB_DIAL_DIGITS_MAX IFX_TAPI_FXO_DIAL_DIGITS
#define AB_DIAL_DEFAULT_TIME 100

int ab_line_feed_set(ab_chan_t *chan, int feed)
{
	int err;

	// A request equal to the cache returns at once, so the cache must track the hardware;
	// chan_idle_set() seeds it. On failure the cache keeps its old value.
	if (chan->linefeed == feed)
		return 0;
	switch (feed) {
	case ab_chan_linefeed_DISABLED:
		err = err_set_ioctl(chan, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_DISABLED,
				    "Setting linefeed to disabled (ioctl)");
		break;
	case ab_chan_linefeed_STANDBY:
		err = err_set_ioctl(chan, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_STANDBY,
				    "Setting linefeed to standby (ioctl)");
		break;
	case ab_chan_linefeed_ACTIVE:
		/* The line cannot go active straight from disabled. */
		if (chan->linefeed == ab_chan_linefeed_DISABLED) {
			err = err_set_ioctl(chan, IFX_TAPI_LINE_FEED_SET,
					    IFX_TAPI_LINE_FEED_STANDBY,
					    "Setting linefeed to standby before "
					    "set it to active (ioctl)");
			if (err)
				return err;
			// Going from disabled to active takes two requests. If the second one fails, the cache
			// stays at standby.
			chan->linefeed = ab_chan_linefeed_STANDBY;
		}
		err = err_set_ioctl(chan, IFX_TAPI_LINE_FEED_SET, IFX_TAPI_LINE_FEED_ACTIVE,
				    "Setting linefeed to active (ioctl)");
		break;
	default:
		ab_err_set(ab_err_BAD_PARAM, "Wrong linefeed value %d", feed);
		return -1;
	}
	if (!err)
		chan->linefeed = feed;
	return err;
}

int ab_line_ring_set(ab_chan_t *chan, int ring)
{
	int err;

	if (chan->ring == ring)
		return 0;
	// Any value other than RINGING stops the ringing.
	if (ring == ab_chan_ring_RINGING) {
		err = err_set_ioctl(chan, IFX_TAPI_RING_START, 0, "start ringing (ioctl)");
		if (!err)
			chan->ring = ab_chan_ring_RINGING;
	} else {
		err = err_set_ioctl(chan, IFX_TAPI_RING_STOP, 0, "stop ringing (ioctl)");
		if (!err)
			chan->ring = ab_chan_ring_MUTE;
	}
	return err;
}

/* Plays (or with 0 stops) one tone without looking at the cache. */
static int tone_play(ab_chan_t *chan, int tone)
{
	int err;

	switch (tone) {
	case ab_chan_tone_MUTE:
		err = err_set_ioctl(chan, IFX_TAPI_TONE_LOCAL_PLAY, 0, "stop playing tone (ioctl)");
		break;
	case ab_chan_tone_DIAL:
		err = err_set_ioctl(chan, IFX_TAPI_TONE_DIALTONE_PLAY, 0,
				    "playing dialtone (ioctl)");
		break;
	case ab_chan_tone_BUSY:
		err = err_set_ioctl(chan, IFX_TAPI_TONE_BUSY_PLAY, 0, "playing busy (ioctl)");
		break;
	case ab_chan_tone_RINGBACK:
		err = err_set_ioctl(chan, IFX_TAPI_TONE_RINGBACK_PLAY, 0,
				    "playing ringback (ioctl)");
		break;
	default:
		// An unknown tone returns 0 without any request, and the cache is unchanged.
		return 0;
	}
	if (!err)
		chan->tone = tone;
	return err;
}

int ab_line_tone_set(ab_chan_t *chan, int tone)
{
	if (chan->tone == tone)
		return 0;
	// A running tone is stopped first. DIAL to BUSY sends stop, then busy; DIAL to MUTE sends only
	// the stop.
	if (chan->tone != ab_chan_tone_MUTE) {
		int err = tone_play(chan, ab_chan_tone_MUTE);
		if (err || tone == ab_chan_tone_MUTE)
			return err;
	}
	return tone_play(chan, tone);
}

int ab_line_hook_set(ab_chan_t *chan, int hook)
{
	int err;

	if (chan->hook == hook)
		return 0;
	if (hook == ab_chan_hook_OFFHOOK)
		err = err_set_ioctl(chan, IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_OFFHOOK,
				    "Try to offhook (ioctl)");
	else if (hook == ab_chan_hook_ONHOOK)
		err = err_set_ioctl(chan, IFX_TAPI_FXO_HOOK_SET, IFX_TAPI_FXO_HOOK_ONHOOK,
				    "Try to onhook (ioctl)");
	else {
		ab_err_set(ab_err_BAD_PARAM, "Wrong hook value %d", hook);
		return -1;
	}
	if (!err)
		chan->hook = hook;
	return err;
}

int ab_line_dial(ab_chan_t *chan, signed char count, const char *digits, signed char first,
		 signed char second, signed char mode)
{
	tapi_fxo_dial_cfg_t cfg;
	tapi_fxo_dial_t dial;
	// The count is read as unsigned, so -1 becomes 255 and is refused by the limit below.
	unsigned int n = (unsigned char)count;
	int err;

	if (n > AB_DIAL_DIGITS_MAX) {
		ab_err_set(ab_err_BAD_PARAM, "Too many digits to dial (%u, at most %d)", n,
			   AB_DIAL_DIGITS_MAX);
		return -1;
	}
	if (n > 0 && !digits) {
		ab_err_set(ab_err_BAD_PARAM, "No digits to dial");
		return -1;
	}

	memset(&cfg, 0, sizeof(cfg));
	// first == 0 selects the default for both times and ignores second.
	if (first) {
		cfg.first = (uint16_t)first;
		cfg.second = (uint16_t)second;
	} else {
		cfg.first = AB_DIAL_DEFAULT_TIME;
		cfg.second = AB_DIAL_DEFAULT_TIME;
	}
	// The mode is sign-extended, so -1 becomes 0xFFFFFFFF.
	cfg.mode = (uint32_t)(int32_t)mode;
	err = err_set_ioctl(chan, IFX_TAPI_FXO_DIAL_CFG_SET, (unsigned long)&cfg,
			    "Try to configure dial params (ioctl)");
	if (err)
		return err;

	memset(&dial, 0, sizeof(dial));
	dial.count = (uint8_t)n;
	memcpy(dial.digits, digits, n);
	return err_set_ioctl(chan, IFX_TAPI_FXO_DIAL_START, (unsigned long)&dial,
			     "Try to dial sequence (ioctl)");
}

// Maps a character to the driver's tone index; '1' to '9' keep their value, and any unlisted
// character gives -1.
static int tone_index(char c)
{
	if (c >= '1' && c <= '9')
		return c - '0';
	switch (c) {
	case '*':
		return 10;
	case '0':
		return 11;
	case '#':
		return 12;
	case 'A':
		return 28;
	case 'B':
		return 29;
	case 'C':
		return 30;
	case 'D':
		return 31;
	case 'd':
		return 25;
	case 'r':
		return 26;
	case 'b':
		return 27;
	case 'f':
		return 17;
	case 'F':
		return 22;
	case 'm':
		return 0;
	default:
		return -1;
	}
}

int ab_line_tone_char_play(ab_chan_t *chan, char c, int local)
{
	int idx = tone_index(c);
	// local selects local play, and zero selects play toward the network; the same error text is
	// used for both.
	unsigned long req = local ? IFX_TAPI_TONE_LOCAL_PLAY : IFX_TAPI_TONE_NET_PLAY;

	if (idx < 0) {
		ab_err_set(ab_err_BAD_PARAM, "Wrong tone character 0x%02X", (unsigned char)c);
		return -1;
	}
	if (err_set_ioctl(chan, req, (unsigned long)idx, "Try to play network tone (ioctl)"))
		return -1;
	return 0;
}
