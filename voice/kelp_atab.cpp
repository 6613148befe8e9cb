/* Channel layer of kelp. */
#include "kelp_atab.h"

int kelp_atab_create(kelp_t *kelp)
{
	(void)kelp;
	return 0;
}

void kelp_atab_delete(kelp_t *kelp)
{
	(void)kelp;
}
