/* Units of kelp not built yet: each does nothing and fails nothing. */
#include "kelp.h"

void kelp_refresh_registration(kelp_t *kelp)
{
	(void)kelp;
}

int kelp_place_vf(kelp_t *kelp)
{
	(void)kelp;
	return 0;
}
