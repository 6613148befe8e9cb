/* /proc entries with the read_proc page conventions. */
#ifndef KX_LINUX_PROC_FS_H
#define KX_LINUX_PROC_FS_H
#include <linux/types.h>
#include <linux/stat.h>
#include <linux/fs.h>
#ifdef __cplusplus
extern "C" {
#endif
/* A read callback fills page and returns a byte count, where 0 ends the read and a negative value
   is an error. It sets *eof when done. *start stays null when the text begins at offset 0 in the
   page, is a small number under the count hack, or otherwise points into the page where this
   block's data begins. */
typedef int(read_proc_t)(char *page, char **start, off_t off, int count, int *eof, void *data);
typedef int(write_proc_t)(struct file *file, const char __user *buffer, unsigned long count,
			  void *data);

/* Entries form a tree: subdir is a directory's first child, next the following sibling and parent
   the directory above. New entries are pushed at the head of subdir. */
struct proc_dir_entry {
	unsigned int low_ino;
	unsigned short namelen;
	const char *name;
	mode_t mode;
	unsigned int nlink;
	loff_t size;
	struct module *owner;
	struct proc_dir_entry *next, *parent, *subdir;
	void *data;
	read_proc_t *read_proc;
	write_proc_t *write_proc;
	const struct file_operations *proc_fops;
};
/* The name may hold a path below `parent` whose directories exist. */
struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
					 struct proc_dir_entry *parent);
struct proc_dir_entry *create_proc_read_entry(const char *name, mode_t mode,
					      struct proc_dir_entry *base, read_proc_t *read_proc,
					      void *data);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
/* proc_root is the top of the tree and proc_root_driver its "driver" directory; kx_proc_reset
   rebuilds both. */
extern struct proc_dir_entry proc_root;
extern struct proc_dir_entry *proc_root_driver;
#ifdef __cplusplus
}
#endif
#endif
