#include "kmodhost.h"

int main(int argc, char **argv)
{
	return kmh_main(argc, argv);
}
