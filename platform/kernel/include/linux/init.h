#ifndef KX_LINUX_INIT_H
#define KX_LINUX_INIT_H
#include <linux/types.h>
#endif
