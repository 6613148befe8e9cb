#ifndef KX_LINUX_COMPILER_H
#define KX_LINUX_COMPILER_H
#include <linux/types.h>
#endif
