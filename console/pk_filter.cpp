/* Escape-sequence filter: drops terminal control sequences so the rings
 * hold plain text.  The state lives in the port record, so a sequence split
 * across reads is still recognised. */
#include "portkeepd.h"

enum {
	ESC_TEXT = 0,
	ESC_START = 1,
	ESC_CSI = 2,
	ESC_CSI_PRIV = 3,
	ESC_G0 = 4,
	ESC_G1 = 5,
	ESC_HASH = 6,
	ESC_DCS = 7,
};

int out(char ch, port_info *port)
{
	unsigned char c = (unsigned char)ch;

	/* a NUL passes even inside a sequence */
	if (c == 0x00)
		return 1;
	if (c == 0x1A || c == 0x18) {
		port->esc_state = ESC_TEXT;
		return 0;
	}
	if (c == 0x1B) {
		port->esc_state = ESC_START;
		return 0;
	}
	if (c == 0x9B) {
		port->esc_state = ESC_CSI;
		return 0;
	}

	switch (port->esc_state) {
	case ESC_TEXT:
		return 1;
	case ESC_START:
		switch (c) {
		case '#':
			port->esc_state = ESC_HASH;
			break;
		case '(':
			port->esc_state = ESC_G0;
			break;
		case ')':
			port->esc_state = ESC_G1;
			break;
		case 'P':
			port->esc_state = ESC_DCS;
			break;
		case '[':
			port->esc_state = ESC_CSI;
			break;
		default:
			port->esc_state = ESC_TEXT;
			break;
		}
		return 0;
	case ESC_CSI:
		if ((c >= '0' && c <= '9') || c == ';')
			return 0;
		if (c == '?') {
			port->esc_state = ESC_CSI_PRIV;
			return 0;
		}
		port->esc_state = ESC_TEXT;
		return c == 'J' ? 2 : 0;
	case ESC_CSI_PRIV:
		if (c >= '0' && c <= '9')
			return 0;
		port->esc_state = ESC_TEXT;
		return 0;
	case ESC_DCS:
		return 0;
	default:
		/* 4, 5, 6 take one byte; anything out of range recovers here too */
		port->esc_state = ESC_TEXT;
		return 0;
	}
}
