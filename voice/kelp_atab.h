/* Channel layer of kelp: per-port call contexts, board events, media
 * relay and dial plan. */
#ifndef KELP_ATAB_H
#define KELP_ATAB_H

#include "kelp.h"

/* Builds the channel layer; 0, or -1 after its messages. */
int kelp_atab_create(kelp_t *kelp);
/* Frees every channel context; copes with a missing board context. */
void kelp_atab_delete(kelp_t *kelp);

#endif
