/*
 * Entry point of the module host: returns 1 when stdfd_fill fails, otherwise kmh_main's status.
 */
#include "kmodhost.h"
#include "stdfd.h"

int main(int argc, char **argv)
{
	if (stdfd_fill("kmodhost"))
		return 1;
	return kmh_main(argc, argv);
}
