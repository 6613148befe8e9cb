/*
 * Declares sysfs attribute files, groups and links on a kobject. KX_ATTR builds an attribute
 * initializer from a bare name, which it stringifies, with THIS_MODULE as owner, the mode, and the
 * show and store callbacks.
 */
#ifndef KX_LINUX_SYSFS_H
#define KX_LINUX_SYSFS_H
#include <linux/kobject.h>
#ifdef __cplusplus
extern "C" {
#endif
#define KX_ATTR(nm, md, sh, st)                      \
	{                                            \
		{#nm, THIS_MODULE, (md)}, (sh), (st) \
	}
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
#ifdef __cplusplus
}
#endif
#endif
