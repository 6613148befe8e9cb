/* The driver model pieces the drivers use: devices, drivers, class
 * devices and their attributes. */
#ifndef KX_LINUX_DEVICE_H
#define KX_LINUX_DEVICE_H
#include <linux/types.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/module.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Shared length of the bus_id and class_id name buffers. */
#define BUS_ID_SIZE 20
struct device_driver {
	const char *name;
	struct module *owner;
	struct kobject kobj;
};

/* driver_data is a per-device pointer that dev_get_drvdata and dev_set_drvdata below read and
   write directly, with no locking or checks. */
struct device {
	struct device *parent;
	struct kobject kobj;
	char bus_id[BUS_ID_SIZE];
	struct device_driver *driver;
	void *driver_data;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf,
			 size_t count);
};
/* Defines a variable named dev_attr_<nm>, which is what device_create_file and device_remove_file
   take by address; for example, DEVICE_ATTR(speed, ...) yields dev_attr_speed. */
#define DEVICE_ATTR(nm, md, sh, st) struct device_attribute dev_attr_##nm = KX_ATTR(nm, md, sh, st)
int device_create_file(struct device *dev, struct device_attribute *attr);
void device_remove_file(struct device *dev, struct device_attribute *attr);

/* dev is the backing device, which SET_NETDEV_DEV fills for network interfaces; class_data is what
   class_get_devdata returns. */
struct class_device {
	struct device *dev;
	struct kobject kobj;
	void *class_data;
	char class_id[BUS_ID_SIZE];
};

struct class_device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_device *cd, char *buf);
	ssize_t (*store)(struct class_device *cd, const char *buf, size_t count);
};
/* Same pattern for class devices: the variable is class_device_attr_<nm>, and its show and store
   receive the class_device rather than the attribute. */
#define CLASS_DEVICE_ATTR(nm, md, sh, st) \
	struct class_device_attribute class_device_attr_##nm = KX_ATTR(nm, md, sh, st)
int class_device_create_file(struct class_device *cd, const struct class_device_attribute *attr);
void class_device_remove_file(struct class_device *cd, const struct class_device_attribute *attr);

static inline void *dev_get_drvdata(struct device *dev)
{
	return dev->driver_data;
}
static inline void dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
}
static inline void *class_get_devdata(struct class_device *cd)
{
	return cd->class_data;
}
#ifdef __cplusplus
}
#endif
#endif
