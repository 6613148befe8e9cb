/* Character devices, files and their operations (2.6.16 forms). */
#ifndef KX_LINUX_FS_H
#define KX_LINUX_FS_H
#include <linux/types.h>
#include <linux/stat.h>
#include <linux/kdev_t.h>
#ifdef __cplusplus
extern "C" {
#endif
struct module;
struct cdev;
struct poll_table_struct;

/* i_rdev holds the device number that iminor and imajor split apart. */
struct inode {
	unsigned long i_ino;
	mode_t i_mode;
	dev_t i_rdev;
	struct cdev *i_cdev;
	void *i_private;
};

/* private_data is a per-open slot a driver's open can set so its later read, write and release
   calls can find their state. */
struct file {
	unsigned int f_flags;
	mode_t f_mode;
	loff_t f_pos;
	const struct file_operations *f_op;
	void *private_data;
	struct inode *kx_inode;
};

/* ioctl receives the inode as well as the file and returns int, while unlocked_ioctl receives only
   the file and returns long. */
struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

#define CHRDEV_MAJOR_HASH_SIZE 255
/* Chooses a free base number and returns it through dev, whereas register_chrdev_region claims
   count numbers from a base the caller picks. */
int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name);
int register_chrdev_region(dev_t from, unsigned int count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
int unregister_chrdev(unsigned int major, const char *name);
/* Split i_rdev with MINOR and MAJOR, for example so that an open can tell which of several minors
   it was reached through. */
static inline unsigned iminor(const struct inode *inode)
{
	return MINOR(inode->i_rdev);
}
static inline unsigned imajor(const struct inode *inode)
{
	return MAJOR(inode->i_rdev);
}
/* Used as file_operations.llseek by devices that cannot seek. */
loff_t no_llseek(struct file *file, loff_t offset, int origin);
#ifdef __cplusplus
}
#endif
#endif
