#ifndef KX_LINUX_MODULEPARAM_H
#define KX_LINUX_MODULEPARAM_H
/* Parameters are fixed at their defaults in the stand-in. */
#define module_param(name, type, perm)
#define MODULE_PARM_DESC(name, text)
#endif
