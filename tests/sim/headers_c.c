/* The interface headers must stay plain C: the board driver includes
 * qvatab.h, and C callers share tapi.h. */
#include "qvatab.h"
#include "tapi.h"
#include "devio.h"

int main(void)
{
	board_params_t bp = {0};
	tapi_event_t ev = {0};
	bp.index = 1;
	ev.ch = IFX_TAPI_EVENT_CH_NONE;
	return (int)(sizeof(bp) + sizeof(ev)) == 72 ? 0 : 1;
}
