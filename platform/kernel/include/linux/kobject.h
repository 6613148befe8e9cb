#ifndef KX_LINUX_KOBJECT_H
#define KX_LINUX_KOBJECT_H
#include <linux/types.h>
#ifdef __cplusplus
extern "C" {
#endif
struct module;
struct kobject;

/* A file in sysfs; its mode is enforced on every open. */
struct attribute {
	const char *name;
	struct module *owner;
	mode_t mode;
};

struct attribute_group {
	const char *name; /* NULL: the files go into the object's own directory */
	struct attribute **attrs;
};

struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *page);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf,
			 size_t count);
};

struct kobj_type {
	void (*release)(struct kobject *kobj);
	struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
};

struct kobject {
	const char *k_name;
	char name[20];
	struct kobject *parent;
	struct kobj_type *ktype;
	void *kx_dir; /* its directory while it is in sysfs */
};

const char *kobject_name(const struct kobject *kobj);
#ifdef __cplusplus
}
#endif
#endif
