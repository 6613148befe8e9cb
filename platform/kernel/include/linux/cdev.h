/*
 * Declares the character-device record that binds file operations and an owning module to count
 * device numbers starting at dev; set one up with cdev_init or cdev_alloc, then register it with
 * cdev_add and remove it with cdev_del.
 */
#ifndef KX_LINUX_CDEV_H
#define KX_LINUX_CDEV_H
#include <linux/types.h>
#include <linux/kobject.h>
#include <linux/list.h>
#include <linux/fs.h>
#ifdef __cplusplus
extern "C" {
#endif
struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;
	/* Number of consecutive device numbers, starting at dev, that this record serves. */
	unsigned int count;
	int kx_allocated; /* from cdev_alloc: freed by cdev_del */
};
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count);
void cdev_del(struct cdev *cdev);
#ifdef __cplusplus
}
#endif
#endif
