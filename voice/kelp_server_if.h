/* kelp's control socket /var/kelp/kelp-socket. */
#ifndef KELP_SERVER_IF_H
#define KELP_SERVER_IF_H

#include "kelp.h"

/* Opens the socket into kelp->ifd and registers its handler; 0 or -1. */
int kelp_create_interface(kelp_t *kelp);
/* Closes the socket when open and removes its file. */
void kelp_destroy_interface(kelp_t *kelp);

#endif
