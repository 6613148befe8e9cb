/*
 * Entry point: a nonzero stdfd_fill result exits with status 1; otherwise vst_main's exit status
 * is returned.
 */
#include "vst.h"
#include "stdfd.h"

int main(int argc, char **argv)
{
	// Checked before vst_main runs, so a failure here never touches the database.
	if (stdfd_fill("vst"))
		return 1;
	return vst_main(argc, argv);
}
