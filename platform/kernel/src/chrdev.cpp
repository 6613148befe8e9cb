/* User memory checks, character devices and /proc. */
#include "kx_internal.h"

#include <linux/cdev.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/slab.h>
#include <asm/uaccess.h>

#include <cstring>

/* ---- user memory ---- */

kx_user_guard::kx_user_guard(const void *p, size_t len) : t(kx_self()), n(0)
{
	// A range is pushed only for a task with a non-null, non-empty buffer. n records whether a
	// range was pushed, so the destructor pops exactly what this guard added. Guards nest, each
	// popping the last range, so they must end in reverse order of construction, as scoped locals
	// do.
	if (t && p && len) {
		t->user.push_back(kx_user_range{(uintptr_t)p, (uintptr_t)p + len});
		n = 1;
	}
}

kx_user_guard::~kx_user_guard()
{
	if (n)
		t->user.pop_back();
}

extern "C" {

// The type is ignored, so read and write checks are the same. A caller without a task, or one in
// hard or soft interrupt context, has no user space and fails.
int kx_access_ok(int type, const void __user *addr, unsigned long size)
{
	(void)type;
	kx_task *t = kx_self();
	if (!t || g_hardirq || g_softirq)
		return 0;
	uintptr_t a = (uintptr_t)addr;
	// Rejects a range whose end wraps past the top of the address space.
	if (a + size < a)
		return 0;
	// The whole range must fit inside one registered range; a range spanning two adjacent guarded
	// buffers fails.
	for (auto &r : t->user)
		if (a >= r.lo && a + size <= r.hi)
			return 1;
	return 0;
}

/* A user copy may fault the page in and sleep: in an interrupt there is
 * no user space at all, under a spin lock it may not sleep. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	// The sleep check runs before the zero-length return, so even an empty copy from atomic
	// context is flagged.
	kx_might_sleep("copy_to_user");
	if (n == 0)
		return 0;
	// On an injected fault or a bad range nothing is copied, and the whole n is returned as bytes
	// not copied.
	if (kx_should_fail(KX_FAIL_COPY_TO_USER) || !kx_access_ok(VERIFY_WRITE, to, n))
		return n;
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	kx_might_sleep("copy_from_user");
	if (n == 0)
		return 0;
	if (kx_should_fail(KX_FAIL_COPY_FROM_USER) || !kx_access_ok(VERIFY_READ, from, n)) {
		// The destination is zeroed on failure, so the caller never works with stale bytes.
		memset(to, 0, n);
		return n;
	}
	memcpy(to, from, n);
	return 0;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	// Unlike the copies there is no injected failure and no zero-length shortcut, but with n 0 the
	// result is 0 whether or not the check passes.
	kx_might_sleep("clear_user");
	if (!kx_access_ok(VERIFY_WRITE, to, n))
		return n;
	memset(to, 0, n);
	return 0;
}

} /* extern "C" */

/* ---- device numbers ---- */

struct kx_chr_region {
	// One registered span of minors, baseminor to baseminor+count-1, under one major.
	unsigned major, baseminor, count;
	std::string name;
};
static std::vector<kx_chr_region> g_chr;

struct kx_cdev_rec {
	struct cdev *cdev;
};
static std::vector<struct cdev *> g_cdevs;

// The state behind one open. The file and inode are embedded, so their addresses stay fixed for
// the driver, and owner is the module pinned while the file is open.
struct kx_file {
	struct file file;
	struct inode inode;
	struct module *owner;
	bool open;
};
static std::vector<kx_file *> g_files;

// Overlap of half-open ranges on the same major: for example 0+4 and 3+2 share minor 3, while 0+4
// and 4+2 do not overlap.
static bool kx_chr_overlap(unsigned major, unsigned base, unsigned count)
{
	for (auto &r : g_chr)
		if (r.major == major && base < r.baseminor + r.count && r.baseminor < base + count)
			return true;
	return false;
}

static int kx_chr_add(unsigned major, unsigned base, unsigned count, const char *name)
{
	// Majors run from 1 to 254, and the region must end inside the minor space. The last test
	// catches base + count wrapping round.
	if (major == 0 || major > 254 || count == 0 || base + count > (1u << MINORBITS) ||
	    base + count < base)
		return -EINVAL;
	if (kx_chr_overlap(major, base, count))
		return -EBUSY;
	g_chr.push_back(kx_chr_region{major, base, count, name ? name : ""});
	char desc[96];
	snprintf(desc, sizeof(desc), "chrdev region %u:%u+%u (%s)", major, base, count,
		 name ? name : "");
	// The region is recorded as a resource keyed by its first dev_t and its count, which is how
	// unregister and purge find it again.
	kx_res_add("chrdev_region", MKDEV(major, base), count, desc);
	return 0;
}

// Clears the region and cdev lists and frees every open-file record; cdevs themselves are not
// freed here.
void kx_chrdev_reset()
{
	g_chr.clear();
	g_cdevs.clear();
	for (auto *f : g_files)
		delete f;
	g_files.clear();
}

// Drops the cdev and region records whose resource owner is m, without calling the driver or
// freeing anything.
void kx_chrdev_purge(kx_mod *m)
{
	for (size_t i = 0; i < g_cdevs.size();) {
		if (kx_res_owner("cdev", (uintptr_t)g_cdevs[i], 0) == m)
			g_cdevs.erase(g_cdevs.begin() + (long)i);
		else
			i++;
	}
	for (size_t i = 0; i < g_chr.size();) {
		if (kx_res_owner("chrdev_region", MKDEV(g_chr[i].major, g_chr[i].baseminor),
				 g_chr[i].count) == m)
			g_chr.erase(g_chr.begin() + (long)i);
		else
			i++;
	}
}

extern "C" {

int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count, const char *name)
{
	if (kx_should_fail(KX_FAIL_CHRDEV_REGION))
		return -EBUSY;
	/* dynamic majors are handed out from the top, as the kernel does */
	for (unsigned major = 254; major > 0; major--) {
		bool used = false;
		for (auto &r : g_chr)
			if (r.major == major)
				used = true;
		if (used)
			continue;
		// Only the highest major with no region at all is tried, and its result is returned as is.
		// A failure in kx_chr_add, such as for count 0, is not retried on a lower major. With 254
		// and 253 in use, the region lands on 252.
		int rc = kx_chr_add(major, baseminor, count, name);
		if (rc == 0)
			*dev = MKDEV(major, baseminor);
		return rc;
	}
	return -EBUSY;
}

int register_chrdev_region(dev_t from, unsigned int count, const char *name)
{
	if (kx_should_fail(KX_FAIL_CHRDEV_REGION))
		return -EBUSY;
	// A fixed region fails only on a bad range, an overlap on the same major, or injected failure.
	return kx_chr_add(MAJOR(from), MINOR(from), count, name);
}

void unregister_chrdev_region(dev_t from, unsigned int count)
{
	// Only an exact match of major, first minor and count is removed; anything else is reported as
	// a bug.
	for (size_t i = 0; i < g_chr.size(); i++) {
		if (g_chr[i].major == MAJOR(from) && g_chr[i].baseminor == MINOR(from) &&
		    g_chr[i].count == count) {
			g_chr.erase(g_chr.begin() + (long)i);
			kx_res_del("chrdev_region", from, count);
			return;
		}
	}
	kx_report("BUG: unregister_chrdev_region(%u:%u+%u) of a region not registered", MAJOR(from),
		  MINOR(from), count);
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	// Zeroing clears kx_allocated, so cdev_del will not free a cdev embedded in a driver's
	// structure.
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	cdev->ops = fops;
}

struct cdev *cdev_alloc(void)
{
	auto *c = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (c) {
		INIT_LIST_HEAD(&c->list);
		// Marks the cdev as allocated here, so cdev_del frees it.
		c->kx_allocated = 1;
	}
	return c;
}

int cdev_add(struct cdev *cdev, dev_t dev, unsigned int count)
{
	// dev and count are set only after every check passes. Adding the same pointer a second time
	// while it is live gives -EBUSY.
	if (!cdev || count == 0)
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_CDEV_ADD))
		return -ENOMEM;
	for (auto *c : g_cdevs)
		if (c == cdev)
			return -EBUSY;
	cdev->dev = dev;
	cdev->count = count;
	g_cdevs.push_back(cdev);
	char desc[64];
	snprintf(desc, sizeof(desc), "cdev %u:%u+%u", MAJOR(dev), MINOR(dev), count);
	kx_res_add("cdev", (uintptr_t)cdev, 0, desc);
	return 0;
}

void cdev_del(struct cdev *cdev)
{
	for (size_t i = 0; i < g_cdevs.size(); i++) {
		if (g_cdevs[i] == cdev) {
			g_cdevs.erase(g_cdevs.begin() + (long)i);
			kx_res_del("cdev", (uintptr_t)cdev, 0);
			// Freed only after it has left the list and the resource table, and only if cdev_alloc
			// made it.
			if (cdev->kx_allocated)
				kfree(cdev);
			return;
		}
	}
	kx_report("BUG: cdev_del of a character device not added");
}

/* register_chrdev: the old interface, all 256 minors of one major. */
struct kx_old_chrdev {
	struct cdev cdev;
	unsigned major;
};
static std::vector<kx_old_chrdev *> g_old;

int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	dev_t dev = MKDEV(major, 0);
	// Major 0 asks for a dynamic major; the region always covers minors 0 to 255.
	int rc = major ? register_chrdev_region(dev, 256, name)
		       : alloc_chrdev_region(&dev, 0, 256, name);
	if (rc)
		return rc;
	auto *o = new kx_old_chrdev;
	cdev_init(&o->cdev, fops);
	o->cdev.owner = fops ? fops->owner : NULL;
	o->major = MAJOR(dev);
	rc = cdev_add(&o->cdev, dev, 256);
	if (rc) {
		// If cdev_add fails, the region is released again so the call leaves nothing behind.
		unregister_chrdev_region(dev, 256);
		delete o;
		return rc;
	}
	g_old.push_back(o);
	// Returns the dynamic major, or 0 when the caller named one.
	return major ? 0 : (int)MAJOR(dev);
}

int unregister_chrdev(unsigned int major, const char *name)
{
	(void)name;
	// The record is found by major alone. The cdev is deleted first, then the region, then the
	// record.
	for (size_t i = 0; i < g_old.size(); i++) {
		if (g_old[i]->major == major) {
			cdev_del(&g_old[i]->cdev);
			unregister_chrdev_region(MKDEV(major, 0), 256);
			delete g_old[i];
			g_old.erase(g_old.begin() + (long)i);
			return 0;
		}
	}
	return -EINVAL;
}

loff_t no_llseek(struct file *file, loff_t offset, int origin)
{
	(void)file;
	(void)offset;
	(void)origin;
	return -29; /* ESPIPE */
}

} /* extern "C" */

// One line "major name" per region, so a major split into several regions appears more than once.
std::vector<std::string> kx_chrdev_regions()
{
	kx_call c("chrdev");
	std::vector<std::string> v;
	for (auto &r : g_chr)
		v.push_back(std::to_string(r.major) + " " + r.name);
	return v;
}

int kx_chrdev_open(uint32_t devnum, kx_file **out)
{
	kx_call c("open");
	struct cdev *found = nullptr;
	// The last added cdev whose range holds devnum wins.
	for (auto *cd : g_cdevs)
		if (devnum >= cd->dev && devnum < cd->dev + cd->count)
			found = cd;
	if (!found)
		return -ENXIO;
	auto *f = new kx_file;
	memset(&f->file, 0, sizeof(f->file));
	memset(&f->inode, 0, sizeof(f->inode));
	f->inode.i_rdev = devnum;
	f->inode.i_mode = (S_IFCHR | 0664);
	f->inode.i_cdev = found;
	f->file.f_op = found->ops;
	// f_mode 3 opens for both reading and writing.
	f->file.f_mode = 3;
	f->file.kx_inode = &f->inode;
	f->owner = found->ops ? found->ops->owner : nullptr;
	f->open = true;
	/* as the kernel's fops_get: no open of a module whose exit runs */
	if (!try_module_get(f->owner)) {
		delete f;
		return -ENXIO;
	}
	// The driver's open runs with its module as current. On failure, the module reference taken
	// above is dropped before the record is freed.
	if (found->ops && found->ops->open) {
		int rc;
		{
			kx_mod_guard g(kx_mod_of(f->owner));
			rc = found->ops->open(&f->inode, &f->file);
		}
		if (rc) {
			module_put(f->owner);
			delete f;
			return rc;
		}
	}
	// Only a successful open is recorded, and kx_file_ok checks this list before any use of a
	// handle.
	g_files.push_back(f);
	*out = f;
	return 0;
}

// A handle is found by search before it is dereferenced, so a closed or unknown pointer gives
// false.
static bool kx_file_ok(kx_file *f)
{
	for (auto *x : g_files)
		if (x == f)
			return f->open;
	return false;
}

// unlocked_ioctl is preferred over ioctl; with neither, the result is -ENOTTY.
static long kx_do_ioctl(kx_file *f, unsigned int cmd, unsigned long arg)
{
	const struct file_operations *ops = f->file.f_op;
	kx_mod_guard g(kx_mod_of(f->owner));
	if (ops && ops->unlocked_ioctl)
		return ops->unlocked_ioctl(&f->file, cmd, arg);
	if (ops && ops->ioctl)
		return ops->ioctl(&f->inode, &f->file, cmd, arg);
	return -ENOTTY;
}

/* An address that no process range ever covers. */
static uintptr_t kx_bad_user_address()
{
	return 0x10;
}

long kx_chrdev_ioctl(kx_file *f, unsigned int cmd, void *arg, size_t len, int flags)
{
	kx_call c("ioctl");
	if (!kx_file_ok(f))
		return -EBADF;
	// arg to arg+len is user memory for this call only. With KX_USER_BAD_POINTER the driver gets
	// an address outside every range, so its user copies fail.
	kx_user_guard u(arg, len);
	unsigned long a =
		(flags & KX_USER_BAD_POINTER) ? kx_bad_user_address() : (unsigned long)arg;
	return kx_do_ioctl(f, cmd, a);
}

// arg passes as a plain value, and no user range is registered for it.
long kx_chrdev_ioctl_value(kx_file *f, unsigned int cmd, unsigned long arg)
{
	kx_call c("ioctl");
	if (!kx_file_ok(f))
		return -EBADF;
	return kx_do_ioctl(f, cmd, arg);
}

long kx_chrdev_read(kx_file *f, void *buf, size_t count)
{
	kx_call c("read");
	if (!kx_file_ok(f))
		return -EBADF;
	if (!f->file.f_op || !f->file.f_op->read)
		return -EINVAL;
	// The buffer counts as user memory only during this call; f_pos moves as the driver's read
	// moves it.
	kx_user_guard u(buf, count);
	kx_mod_guard g(kx_mod_of(f->owner));
	return f->file.f_op->read(&f->file, (char *)buf, count, &f->file.f_pos);
}

long kx_chrdev_write(kx_file *f, const void *buf, size_t count)
{
	kx_call c("write");
	if (!kx_file_ok(f))
		return -EBADF;
	if (!f->file.f_op || !f->file.f_op->write)
		return -EINVAL;
	kx_user_guard u(buf, count);
	kx_mod_guard g(kx_mod_of(f->owner));
	return f->file.f_op->write(&f->file, (const char *)buf, count, &f->file.f_pos);
}

int kx_chrdev_close(kx_file *f)
{
	kx_call c("close");
	if (!kx_file_ok(f))
		return -EBADF;
	int rc = 0;
	if (f->file.f_op && f->file.f_op->release) {
		kx_mod_guard g(kx_mod_of(f->owner));
		rc = f->file.f_op->release(&f->inode, &f->file);
	}
	// The module reference is dropped after release, and the release result is returned even when
	// it is an error.
	module_put(f->owner);
	for (size_t i = 0; i < g_files.size(); i++)
		if (g_files[i] == f)
			g_files.erase(g_files.begin() + (long)i);
	delete f;
	return rc;
}

/* ---- /proc ---- */

static const size_t kx_proc_page = 4096;
// read_proc is asked for at most 3072 bytes of the 4096-byte page, leaving 1024 bytes of slack for
// a callback that writes past count.
static const size_t kx_proc_block = kx_proc_page - 1024;

struct proc_dir_entry proc_root;
struct proc_dir_entry *proc_root_driver;
// Every entry made by kx_proc_new; purge uses it to tell live entries from freed ones.
static std::vector<struct proc_dir_entry *> g_proc_all;

static struct proc_dir_entry *kx_proc_new(const char *name, mode_t mode)
{
	// Entry and name copy are separate heap blocks owned here, and kx_proc_free releases both.
	// Directories start with two links, other entries with one.
	auto *e = new struct proc_dir_entry;
	memset(e, 0, sizeof(*e));
	size_t n = strlen(name);
	char *copy = new char[n + 1];
	memcpy(copy, name, n + 1);
	e->name = copy;
	e->namelen = (unsigned short)n;
	e->mode = mode;
	e->nlink = (mode & S_IFMT) == S_IFDIR ? 2 : 1;
	g_proc_all.push_back(e);
	return e;
}

static void kx_proc_free(struct proc_dir_entry *e)
{
	for (size_t i = 0; i < g_proc_all.size(); i++)
		if (g_proc_all[i] == e)
			g_proc_all.erase(g_proc_all.begin() + (long)i);
	delete[] e->name;
	delete e;
}

static struct proc_dir_entry *kx_proc_child(struct proc_dir_entry *dir, const std::string &name)
{
	for (struct proc_dir_entry *c = dir->subdir; c; c = c->next)
		if (name == c->name)
			return c;
	return nullptr;
}

/* Splits "a/b/c" below `base` into its directory (which must exist) and
 * its last name. */
static struct proc_dir_entry *kx_proc_xlate(const char *path, struct proc_dir_entry *base,
					    std::string *last)
{
	// A null base means the root. Leading slashes, and a "proc/" prefix when starting from the
	// root, are dropped. Empty components are skipped, and each middle component must be an
	// existing directory. For example "driver/foo/bar" returns foo under driver with last "bar",
	// and a trailing slash leaves last empty.
	struct proc_dir_entry *dir = base ? base : &proc_root;
	std::string p = path;
	while (!p.empty() && p[0] == '/')
		p.erase(0, 1);
	if (p.compare(0, 5, "proc/") == 0 && !base)
		p.erase(0, 5);
	size_t pos = 0;
	for (;;) {
		size_t e = p.find('/', pos);
		if (e == std::string::npos) {
			*last = p.substr(pos);
			return dir;
		}
		std::string part = p.substr(pos, e - pos);
		pos = e + 1;
		if (part.empty())
			continue;
		dir = kx_proc_child(dir, part);
		if (!dir || (dir->mode & S_IFMT) != S_IFDIR)
			return nullptr;
	}
}

static struct proc_dir_entry *kx_proc_register(const char *name, mode_t mode,
					       struct proc_dir_entry *parent)
{
	if (!name || kx_should_fail(KX_FAIL_PROC))
		return NULL;
	std::string last;
	struct proc_dir_entry *dir = kx_proc_xlate(name, parent, &last);
	// An empty last name, as from "driver/", or one over 255 bytes is refused.
	if (!dir || last.empty() || last.size() > 255)
		return NULL;
	// A duplicate is reported and refused rather than replacing the existing entry.
	if (kx_proc_child(dir, last)) {
		kx_report("proc entry %s exists already", name);
		return NULL;
	}
	struct proc_dir_entry *e = kx_proc_new(last.c_str(), mode);
	e->parent = dir;
	// New entries go at the head of the directory's list, so that list runs newest first.
	e->next = dir->subdir;
	dir->subdir = e;
	/* as the kernel: the owner is the caller's to set */
	{
		char desc[300];
		snprintf(desc, sizeof(desc), "proc entry %s", name);
		// The resource is keyed by the entry's address; kx_proc_read and kx_proc_purge look up its
		// owner by that key.
		kx_res_add("proc", (uintptr_t)e, 0, desc);
	}
	return e;
}

static void kx_proc_unlink(struct proc_dir_entry *e)
{
	// Unlinks e from its parent's sibling list, drops its resource record and frees it; e must not
	// be used afterwards.
	struct proc_dir_entry **pp = &e->parent->subdir;
	while (*pp && *pp != e)
		pp = &(*pp)->next;
	if (*pp)
		*pp = e->next;
	kx_res_del("proc", (uintptr_t)e, 0);
	kx_proc_free(e);
}

// Children are removed before their parent, recursing into each subdirectory.
static void kx_proc_unlink_tree(struct proc_dir_entry *e)
{
	while (e->subdir)
		kx_proc_unlink_tree(e->subdir);
	kx_proc_unlink(e);
}

// Tears down the whole tree and rebuilds the root with only the driver directory. proc_root itself
// is static, never in g_proc_all and never freed, and its name is a literal.
void kx_proc_reset()
{
	while (proc_root.subdir)
		kx_proc_unlink_tree(proc_root.subdir);
	memset(&proc_root, 0, sizeof(proc_root));
	proc_root.name = "/proc";
	proc_root.namelen = 5;
	proc_root.mode = S_IFDIR | 0555;
	proc_root_driver = kx_proc_new("driver", S_IFDIR | 0555);
	proc_root_driver->parent = &proc_root;
	proc_root.subdir = proc_root_driver;
}

// Collects the entries owned by m that still have a resource record. Walking the list backwards
// takes later-made entries, such as children, before their parents. The alive check skips entries
// already freed inside an earlier subtree.
void kx_proc_purge(kx_mod *m)
{
	std::vector<struct proc_dir_entry *> mine;
	for (auto *e : g_proc_all)
		if (kx_res_owner("proc", (uintptr_t)e, 0) == m &&
		    kx_res_has("proc", (uintptr_t)e, 0))
			mine.push_back(e);
	/* deepest first */
	for (size_t i = mine.size(); i-- > 0;) {
		bool alive = false;
		for (auto *e : g_proc_all)
			if (e == mine[i])
				alive = true;
		if (alive)
			kx_proc_unlink_tree(mine[i]);
	}
}

extern "C" {

struct proc_dir_entry *create_proc_entry(const char *name, mode_t mode,
					 struct proc_dir_entry *parent)
{
	// With no type bits the entry becomes a regular file. A regular file with no permission bits
	// becomes readable by all, and a directory with none gets 0555.
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IFMT) == S_IFREG && (mode & 07777) == 0)
		mode |= S_IRUGO;
	if ((mode & S_IFMT) == S_IFDIR && (mode & 07777) == 0)
		mode |= 0555;
	return kx_proc_register(name, mode, parent);
}

struct proc_dir_entry *create_proc_read_entry(const char *name, mode_t mode,
					      struct proc_dir_entry *base, read_proc_t *read_proc,
					      void *data)
{
	struct proc_dir_entry *e = create_proc_entry(name, mode, base);
	// Callback and data are set only when the entry was made; on any failure NULL is returned.
	if (e) {
		e->read_proc = read_proc;
		e->data = data;
	}
	return e;
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return kx_proc_register(name, S_IFDIR | 0555, parent);
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::string last;
	struct proc_dir_entry *dir = kx_proc_xlate(name, parent, &last);
	if (!dir)
		return;
	// A missing path or entry is ignored silently; a directory that still has children is reported
	// and kept.
	struct proc_dir_entry *e = kx_proc_child(dir, last);
	if (!e)
		return;
	if (e->subdir) {
		kx_report("remove_proc_entry: %s is not empty", name);
		return;
	}
	kx_proc_unlink(e);
}

} /* extern "C" */

// An empty path, or one ending in "/", names the directory itself.
static struct proc_dir_entry *kx_proc_find(const char *path)
{
	std::string last;
	struct proc_dir_entry *dir = kx_proc_xlate(path, nullptr, &last);
	if (!dir)
		return nullptr;
	if (last.empty())
		return dir;
	return kx_proc_child(dir, last);
}

long kx_proc_read(const char *path, uint64_t *ppos, char *buf, size_t count)
{
	kx_call c("proc");
	struct proc_dir_entry *e = kx_proc_find(path);
	if (!e)
		return -ENOENT;
	if ((e->mode & S_IFMT) == S_IFDIR)
		return -EISDIR;
	if (!(e->mode & S_IRUGO))
		return -EACCES;
	// An entry with no read_proc gives no data: -EINVAL if it has proc_fops, otherwise an empty
	// read.
	if (!e->read_proc)
		return e->proc_fops ? -EINVAL : 0;
	kx_mod *m = kx_res_owner("proc", (uintptr_t)e, 0);
	/* without its owner the module may go while the file is open */
	if (m && e->owner != m->mod)
		kx_report("BUG: /proc entry %s of %s read without the module as its owner", path,
			  m->name.c_str());
	/* an entry of a module whose exit runs is as good as gone */
	kx_mod_pin pin(e->owner);
	if (!pin.ok)
		return -ENOENT;
	// read_proc runs with the owning module as current.
	kx_mod_guard g(m);
	// Each call to kx_proc_read gets a fresh zeroed page, which read_proc fills on every round.
	std::vector<char> page(kx_proc_page, 0);
	char *pg = page.data();
	long retval = 0;
	int eof = 0;
	// Reads block by block until count is met, eof is set, or read_proc returns 0 or an error. An
	// error after some bytes were read returns those bytes instead of the error.
	while (count > 0 && !eof) {
		int chunk = (int)(count < kx_proc_block ? count : kx_proc_block);
		char *start = nullptr;
		if (*ppos > (uint64_t)0x7fffffff)
			break;
		int n = e->read_proc(pg, &start, (off_t)*ppos, chunk, &eof, e->data);
		if (n == 0)
			break;
		if (n < 0) {
			if (retval == 0)
				retval = n;
			break;
		}
		// With no start, read_proc rendered the whole text from offset 0, and the part from *ppos
		// on is taken. For example, n 100 and *ppos 40 copy 60 bytes from pg+40.
		if (!start) {
			/* the text from offset 0 is in the page: take our part */
			if ((size_t)n > kx_proc_page) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)kx_proc_page;
			}
			long left = (long)n - (long)*ppos;
			if (left <= 0)
				break;
			n = (int)(left > chunk ? chunk : left);
			start = pg + *ppos;
		} else if ((uintptr_t)start < (uintptr_t)pg) {
			/* count hack: the data is at the page start, `start` is
			 * how far the position moves */
			if ((size_t)n > kx_proc_page) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)kx_proc_page;
			}
			if (n > chunk)
				printk(KERN_WARNING "proc_file_read: Read count exceeded\n");
			if (n > chunk)
				n = chunk;
			// Here start is a count, not a pointer: n bytes from the page start are copied, but
			// the position moves by start. For example, start 1 and n 50 copy 50 bytes and advance
			// the position by 1.
			memcpy(buf, pg, (size_t)n);
			*ppos += (uintptr_t)start;
			buf += n;
			count -= (size_t)n;
			retval += n;
			continue;
		} else {
			// start points into the page; the block is cut at the page end and at chunk.
			if ((uintptr_t)start + (size_t)n > (uintptr_t)pg + kx_proc_page) {
				printk(KERN_ERR "proc_file_read: Apparent buffer overflow!\n");
				n = (int)((uintptr_t)pg + kx_proc_page - (uintptr_t)start);
			}
			if (n > chunk)
				n = chunk;
		}
		memcpy(buf, start, (size_t)n);
		*ppos += (uint64_t)n;
		buf += n;
		count -= (size_t)n;
		retval += n;
	}
	return retval;
}

// Repeats reads of chunk bytes until one returns 0. On an error, out keeps what was read before
// and the error is returned. A million reads without an end give -EFBIG.
int kx_proc_cat(const char *path, std::string *out, size_t chunk)
{
	out->clear();
	if (chunk == 0)
		return -EINVAL;
	std::vector<char> buf(chunk);
	uint64_t pos = 0;
	for (int guard = 0; guard < 1000000; guard++) {
		long n = kx_proc_read(path, &pos, buf.data(), chunk);
		if (n < 0)
			return (int)n;
		if (n == 0)
			return 0;
		out->append(buf.data(), (size_t)n);
	}
	return -EFBIG;
}

long kx_proc_mode(const char *path)
{
	kx_call c("proc");
	struct proc_dir_entry *e = kx_proc_find(path);
	return e ? (long)e->mode : -ENOENT;
}

// Inserting each name at the front reverses the newest-first child list into creation order.
std::vector<std::string> kx_proc_list(const char *dir)
{
	kx_call c("proc");
	std::vector<std::string> v;
	struct proc_dir_entry *e = kx_proc_find(dir);
	if (e && (e->mode & S_IFMT) == S_IFDIR)
		for (struct proc_dir_entry *k = e->subdir; k; k = k->next)
			v.insert(v.begin(), k->name);
	return v;
}
