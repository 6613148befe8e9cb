#include "vst.h"

int main(int argc, char **argv)
{
	return vst_main(argc, argv);
}
