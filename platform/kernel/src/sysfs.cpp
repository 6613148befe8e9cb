/* sysfs tree (directories of kernel objects, attribute files with enforced
 * modes, groups, links) and network devices, whose class devices live in
 * /sys/class/net. */
#include "kx_internal.h"

#include <linux/device.h>
#include <linux/etherdevice.h>
#include <linux/if_arp.h>
#include <linux/netdevice.h>
#include <linux/stat.h>
#include <linux/sysfs.h>

#include <cstring>

// Keeps an in-memory sysfs tree of directory, file and link nodes rooted at "sys", and serves
// reads, writes, link reads, listings and modes to user space by resolving paths through it.
// Kernel-facing calls add files, groups and links under a kobject's directory and record each in
// the resource ledger, so each removal can be checked against a creation. Reads and writes pin the
// attribute's owner module and hold the kobject, so a release requested meanwhile through
// kx_sysfs_release waits until the last handler returns. Network devices are allocated with their
// private area in one block and registered into a list that gives out names and ifindex values.
// Each registered device also gets a directory of builtin files under /sys/class/net.
// kx_sysfs_reset and kx_net_reset drop this shared state between runs.
enum kx_snode_type { KX_S_DIR, KX_S_FILE, KX_S_LINK };
// Size of the buffer a show writes into; a write takes at most one byte less, so the data stays
// NUL-terminated in the zeroed page.
static const size_t kx_page = 4096;

// The node's type decides which fields are used. A parent owns its children through unique_ptr, so
// erasing an entry from kids frees its whole subtree. Because kids is a std::map, listings come
// out sorted by name.
struct kx_snode {
	std::string name;
	kx_snode_type type = KX_S_DIR;
	kx_snode *parent = nullptr;
	std::map<std::string, std::unique_ptr<kx_snode>> kids;
	struct kobject *kobj = nullptr;       /* dir: its object; file: object whose ops apply */
	struct attribute *attr = nullptr;     /* file */
	std::function<std::string()> builtin; /* file of the kernel's own */
	kx_snode *target = nullptr;           /* link */
	// Path of the target taken when the link is made; readlink reports it once the target is
	// removed and target has been set to null.
	std::string target_path;
	const struct attribute_group *group = nullptr; /* dir made for a named group */
};

// Created lazily by kx_root and dropped whole by kx_sysfs_reset.
static std::unique_ptr<kx_snode> g_sysroot;

/* Objects a handler is running in, with their counts: as an open file
 * does, a handler holds its object, and one freed meanwhile (a net device,
 * a PCI device) keeps its memory until the last of them returns. */
static std::map<struct kobject *, int> g_held;
// At most one pending release per object; a later request replaces an earlier one. Each runs from
// the last hold's destructor or from kx_sysfs_reset.
static std::map<struct kobject *, std::function<void()>> g_free_deferred;
// Called before every show or store, at the point where the kernel may sleep; g_net_hook plays the
// same part for each registration.
static kx_sysfs_hook_fn g_hook;
static void *g_hook_ctx;
static kx_netdev_hook_fn g_net_hook;
static void *g_net_hook_ctx;

static kx_snode *kx_root()
{
	// The root is made on first use, so every path starts at /sys.
	if (!g_sysroot) {
		g_sysroot = std::make_unique<kx_snode>();
		g_sysroot->name = "sys";
	}
	return g_sysroot.get();
}

static std::string kx_snode_path(const kx_snode *n)
{
	std::string p;
	// Prepends each ancestor's name, so a node eth0 under net under class gives
	// "/sys/class/net/eth0".
	for (; n; n = n->parent)
		p = "/" + n->name + p;
	return p;
}

static void kx_snode_forget(kx_snode *n);

/* Links to a removed directory dangle: they keep the path only. */
static void kx_unlink_targets(kx_snode *root, kx_snode *gone)
{
	// Only directories are descended and links are not followed, so the walk cannot loop.
	for (auto &k : root->kids) {
		if (k.second->type == KX_S_LINK && k.second->target == gone)
			k.second->target = nullptr;
		else if (k.second->type == KX_S_DIR)
			kx_unlink_targets(k.second.get(), gone);
	}
}

// Must run before a subtree is erased. It clears each kobject's kx_dir that points into the
// subtree, so later calls on that object get -EINVAL instead of reaching a freed node. It then
// leaves links into the subtree dangling, which costs one whole-tree walk per directory removed.
static void kx_snode_forget(kx_snode *n)
{
	for (auto &k : n->kids)
		kx_snode_forget(k.second.get());
	if (n->type == KX_S_DIR) {
		// Cleared only if the object still points here; kx_sysfs_mkdir_in may have bound it to
		// another directory since.
		if (n->kobj && n->kobj->kx_dir == n)
			n->kobj->kx_dir = nullptr;
		kx_unlink_targets(kx_root(), n);
	}
}

static std::vector<std::string> kx_split(const std::string &path)
{
	std::vector<std::string> parts;
	size_t pos = 0;
	// Empty segments are dropped, so "//sys///class/" splits into {"sys", "class"}.
	while (pos < path.size()) {
		size_t e = path.find('/', pos);
		if (e == std::string::npos)
			e = path.size();
		if (e > pos)
			parts.push_back(path.substr(pos, e - pos));
		pos = e + 1;
	}
	return parts;
}

/* Resolves a path; links are followed, the last one only when asked. */
static kx_snode *kx_lookup(const std::string &path, bool follow_last)
{
	std::vector<std::string> parts = kx_split(path);
	// Only absolute paths under /sys resolve; anything else gives null.
	if (parts.empty() || parts[0] != "sys")
		return nullptr;
	kx_snode *n = kx_root();
	for (size_t i = 1; i < parts.size(); i++) {
		// A file in the middle of a path fails the lookup.
		if (n->type != KX_S_DIR)
			return nullptr;
		if (parts[i] == ".") {
			continue;
		}
		// ".." at the root stays at the root. After a link has been followed, ".." goes to the
		// target's parent, not to the directory holding the link.
		if (parts[i] == "..") {
			if (n->parent)
				n = n->parent;
			continue;
		}
		auto it = n->kids.find(parts[i]);
		if (it == n->kids.end())
			return nullptr;
		n = it->second.get();
		int hops = 0;
		// Chains of up to 8 links are followed, and a dangling link fails. A link as the last
		// component is returned itself unless follow_last is set, as readlink and mode need.
		while (n->type == KX_S_LINK && (i + 1 < parts.size() || follow_last)) {
			if (!n->target || ++hops > 8)
				return nullptr;
			n = n->target;
		}
	}
	return n;
}

kx_snode *kx_sysfs_mkdir_in(kx_snode *parent, const std::string &name, struct kobject *kobj)
{
	// operator[] inserts an empty slot, so an existing entry of that name is reused rather than
	// replaced.
	auto &slot = parent->kids[name];
	if (!slot) {
		slot = std::make_unique<kx_snode>();
		slot->name = name;
		slot->parent = parent;
	}
	// When an object is given, it and its directory point at each other through kobj and kx_dir.
	if (kobj) {
		slot->kobj = kobj;
		kobj->kx_dir = slot.get();
	}
	return slot.get();
}

kx_snode *kx_sysfs_mkdir(const std::string &path, struct kobject *kobj)
{
	std::vector<std::string> parts = kx_split(path);
	kx_snode *n = kx_root();
	// parts[0] is skipped as the root. Missing intermediate directories are made and only the last
	// gets kobj: "/sys/class/net/eth0" makes or reuses class and net, then binds eth0.
	for (size_t i = 1; i < parts.size(); i++)
		n = kx_sysfs_mkdir_in(n, parts[i], i + 1 == parts.size() ? kobj : nullptr);
	return n;
}

void kx_sysfs_rmdir(kx_snode *dir)
{
	// The root has no parent and is never removed.
	if (!dir || !dir->parent)
		return;
	// Forgetting comes first because the erase frees the nodes it must walk.
	kx_snode_forget(dir);
	dir->parent->kids.erase(dir->name);
}

// Replaces any entry of the same name. Builtins have no attribute and always read as mode 0444.
void kx_sysfs_builtin(kx_snode *dir, const std::string &name, std::function<std::string()> show)
{
	auto n = std::make_unique<kx_snode>();
	n->name = name;
	n->type = KX_S_FILE;
	n->parent = dir;
	n->builtin = std::move(show);
	dir->kids[name] = std::move(n);
}

void kx_sysfs_kernel_link(kx_snode *dir, const std::string &name, kx_snode *target)
{
	if (!dir || !target)
		return;
	auto n = std::make_unique<kx_snode>();
	n->name = name;
	n->type = KX_S_LINK;
	n->parent = dir;
	n->target = target;
	n->target_path = kx_snode_path(target);
	dir->kids[name] = std::move(n);
}

void kx_sysfs_unlink(kx_snode *dir, const std::string &name)
{
	if (dir)
		dir->kids.erase(name);
}

// Frees at once unless a read or write handler still holds the object; otherwise the release waits
// for the last hold to end.
void kx_sysfs_release(struct kobject *kobj, std::function<void()> release)
{
	if (g_held.count(kobj))
		g_free_deferred[kobj] = std::move(release);
	else
		release();
}

void kx_sysfs_reset()
{
	// Pending releases run before the tree is dropped; the map is swapped out first, so a release
	// cannot touch the map being walked.
	std::map<struct kobject *, std::function<void()>> left;
	left.swap(g_free_deferred);
	for (auto &d : left)
		d.second();
	g_held.clear();
	g_hook = nullptr;
	g_hook_ctx = nullptr;
	g_sysroot.reset();
	// Rebuilds the standard directories; the net hook is left alone here and is cleared by
	// kx_net_reset.
	kx_sysfs_mkdir("/sys/bus/pci/devices", nullptr);
	kx_sysfs_mkdir("/sys/bus/pci/drivers", nullptr);
	kx_sysfs_mkdir("/sys/class/net", nullptr);
	kx_sysfs_mkdir("/sys/devices", nullptr);
}

/* Module files go with their module: the show and store code is gone. */
static void kx_sysfs_purge_in(kx_snode *dir, kx_mod *m)
{
	// erase returns the next iterator, so removing entries during the walk is safe.
	for (auto it = dir->kids.begin(); it != dir->kids.end();) {
		kx_snode *n = it->second.get();
		// Files whose attribute is owned by module m go first; then each directory is purged in
		// turn.
		if (n->type == KX_S_FILE && n->attr && kx_mod_of(n->attr->owner) == m) {
			it = dir->kids.erase(it);
			continue;
		}
		if (n->type == KX_S_DIR)
			kx_sysfs_purge_in(n, m);
		// Directories made for a named group are dropped once emptied; other empty directories
		// stay.
		if (n->type == KX_S_DIR && n->group && n->kids.empty()) {
			it = dir->kids.erase(it);
			continue;
		}
		++it;
	}
}

void kx_sysfs_purge(kx_mod *m)
{
	kx_sysfs_purge_in(kx_root(), m);
}

/* ---- object types ---- */

static ssize_t kx_dev_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	// container_of recovers the device_attribute and device from the members embedded in them; a
	// missing handler gives -EIO.
	auto *a = container_of(attr, struct device_attribute, attr);
	auto *d = container_of(kobj, struct device, kobj);
	return a->show ? a->show(d, a, page) : -EIO;
}

static ssize_t kx_dev_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t n)
{
	auto *a = container_of(attr, struct device_attribute, attr);
	auto *d = container_of(kobj, struct device, kobj);
	return a->store ? a->store(d, a, buf, n) : -EIO;
}

static ssize_t kx_cd_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	// The class device handlers take no attribute argument, unlike the device ones.
	auto *a = container_of(attr, struct class_device_attribute, attr);
	auto *cd = container_of(kobj, struct class_device, kobj);
	return a->show ? a->show(cd, page) : -EIO;
}

static ssize_t kx_cd_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t n)
{
	auto *a = container_of(attr, struct class_device_attribute, attr);
	auto *cd = container_of(kobj, struct class_device, kobj);
	return a->store ? a->store(cd, buf, n) : -EIO;
}

static struct sysfs_ops kx_dev_ops = {kx_dev_show, kx_dev_store};
static struct sysfs_ops kx_cd_ops = {kx_cd_show, kx_cd_store};
// The two ktypes are told apart by address in kx_has_show and kx_has_store.
struct kobj_type kx_device_ktype = {nullptr, &kx_dev_ops, nullptr};
struct kobj_type kx_class_device_ktype = {nullptr, &kx_cd_ops, nullptr};

static bool kx_has_store(const kx_snode *n)
{
	// Lets a read or write fail with -EACCES before any call, rather than with the -EIO the ops
	// would return.
	if (!n->kobj || !n->kobj->ktype || !n->kobj->ktype->sysfs_ops ||
	    !n->kobj->ktype->sysfs_ops->store)
		return false;
	if (n->kobj->ktype == &kx_device_ktype)
		return container_of(n->attr, struct device_attribute, attr)->store != nullptr;
	if (n->kobj->ktype == &kx_class_device_ktype)
		return container_of(n->attr, struct class_device_attribute, attr)->store != nullptr;
	// For other ktypes only the ops-level handler can be checked.
	return true;
}

static bool kx_has_show(const kx_snode *n)
{
	if (!n->kobj || !n->kobj->ktype || !n->kobj->ktype->sysfs_ops ||
	    !n->kobj->ktype->sysfs_ops->show)
		return false;
	if (n->kobj->ktype == &kx_device_ktype)
		return container_of(n->attr, struct device_attribute, attr)->show != nullptr;
	if (n->kobj->ktype == &kx_class_device_ktype)
		return container_of(n->attr, struct class_device_attribute, attr)->show != nullptr;
	return true;
}

/* ---- files, groups and links ---- */

static int kx_add_file(kx_snode *dir, struct kobject *kobj, const struct attribute *attr)
{
	// Names must be non-empty and hold no '/'. A name already in the directory, of any node type,
	// gives -EEXIST.
	if (!attr || !attr->name || !*attr->name || strchr(attr->name, '/'))
		return -EINVAL;
	if (dir->kids.count(attr->name))
		return -EEXIST;
	auto n = std::make_unique<kx_snode>();
	n->name = attr->name;
	n->type = KX_S_FILE;
	n->parent = dir;
	n->kobj = kobj;
	n->attr = (struct attribute *)attr;
	dir->kids[attr->name] = std::move(n);
	return 0;
}

extern "C" {

const char *kobject_name(const struct kobject *kobj)
{
	// k_name, when set, overrides the embedded name.
	return kobj->k_name ? kobj->k_name : kobj->name;
}

int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	// The object must already have a directory; kx_should_fail can also force -ENOMEM.
	if (!kobj || !kobj->kx_dir)
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_SYSFS_FILE))
		return -ENOMEM;
	auto *dir = (kx_snode *)kobj->kx_dir;
	int rc = kx_add_file(dir, kobj, attr);
	// The ledger is keyed by the object and attribute pair and records the file's path.
	if (rc == 0)
		kx_res_add("sysfs_file", (uintptr_t)kobj, (uintptr_t)attr,
			   kx_snode_path(dir) + "/" + attr->name);
	return rc;
}

void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	// Erases by name whatever node holds it, and deletes the ledger entry in every case.
	if (kobj && kobj->kx_dir && attr && attr->name)
		((kx_snode *)kobj->kx_dir)->kids.erase(attr->name);
	kx_res_del("sysfs_file", (uintptr_t)kobj, (uintptr_t)attr);
}

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!kobj || !kobj->kx_dir || !grp)
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_SYSFS_GROUP))
		return -ENOMEM;
	auto *dir = (kx_snode *)kobj->kx_dir;
	kx_snode *gdir = dir;
	// A named group gets its own directory, marked with grp; an unnamed group puts its files
	// straight into the object's directory.
	if (grp->name) {
		if (dir->kids.count(grp->name))
			return -EEXIST;
		gdir = kx_sysfs_mkdir_in(dir, grp->name, nullptr);
		gdir->group = grp;
	}
	std::vector<std::string> made;
	for (struct attribute **a = grp->attrs; a && *a; a++) {
		int rc = kx_add_file(gdir, kobj, *a);
		// A group is all or nothing: with attrs {a, b, a}, the third fails with -EEXIST, and a, b
		// and any group directory are erased.
		if (rc) {
			for (auto &m : made)
				gdir->kids.erase(m);
			if (grp->name)
				dir->kids.erase(grp->name);
			return rc;
		}
		made.push_back((*a)->name);
	}
	// Recorded only on success; an unnamed group's label ends in " (group)".
	kx_res_add("sysfs_group", (uintptr_t)kobj, (uintptr_t)grp,
		   kx_snode_path(dir) +
			   (grp->name ? std::string("/") + grp->name : std::string(" (group)")));
	return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	// The ledger is checked first, so removing a group never created is reported and touches
	// nothing.
	if (!kx_res_del("sysfs_group", (uintptr_t)kobj, (uintptr_t)grp)) {
		kx_report("BUG: sysfs_remove_group of a group not created");
		return;
	}
	if (!kobj->kx_dir)
		return;
	auto *dir = (kx_snode *)kobj->kx_dir;
	// A named group goes with its directory, including files added to it later.
	if (grp->name) {
		dir->kids.erase(grp->name);
		return;
	}
	for (struct attribute **a = grp->attrs; a && *a; a++)
		dir->kids.erase((*a)->name);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	if (!kobj || !kobj->kx_dir || !target || !target->kx_dir || !name || !*name ||
	    strchr(name, '/'))
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_SYSFS_LINK))
		return -ENOMEM;
	auto *dir = (kx_snode *)kobj->kx_dir;
	if (dir->kids.count(name))
		return -EEXIST;
	kx_sysfs_kernel_link(dir, name, (kx_snode *)target->kx_dir);
	// Keyed by the directory and a hash of the name, since the caller's name string need not
	// outlive the call.
	kx_res_add("sysfs_link", (uintptr_t)dir, std::hash<std::string>()(name),
		   kx_snode_path(dir) + "/" + name);
	return 0;
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	if (!kobj || !name)
		return;
	auto *dir = (kx_snode *)kobj->kx_dir;
	if (dir) {
		auto it = dir->kids.find(name);
		// Only a link is erased, never a file of the same name; the ledger entry is deleted either
		// way.
		if (it != dir->kids.end() && it->second->type == KX_S_LINK)
			dir->kids.erase(it);
		kx_res_del("sysfs_link", (uintptr_t)dir, std::hash<std::string>()(name));
	}
}

int device_create_file(struct device *dev, struct device_attribute *attr)
{
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(struct device *dev, struct device_attribute *attr)
{
	sysfs_remove_file(&dev->kobj, &attr->attr);
}

int class_device_create_file(struct class_device *cd, const struct class_device_attribute *attr)
{
	return sysfs_create_file(&cd->kobj, &attr->attr);
}

void class_device_remove_file(struct class_device *cd, const struct class_device_attribute *attr)
{
	sysfs_remove_file(&cd->kobj, &attr->attr);
}

} /* extern "C" */

/* ---- access from user space ---- */

struct kx_handler_hold {
	// Counts handlers per object. The last hold's destructor runs any deferred release; the
	// release is moved out and erased first, so it may itself touch g_free_deferred.
	struct kobject *kobj;
	explicit kx_handler_hold(struct kobject *k) : kobj(k) { g_held[k]++; }
	~kx_handler_hold()
	{
		if (--g_held[kobj] > 0)
			return;
		g_held.erase(kobj);
		auto it = g_free_deferred.find(kobj);
		if (it != g_free_deferred.end()) {
			std::function<void()> release = std::move(it->second);
			g_free_deferred.erase(it);
			release();
		}
	}
	kx_handler_hold(const kx_handler_hold &) = delete;
	kx_handler_hold &operator=(const kx_handler_hold &) = delete;
};

void kx_sysfs_hook(kx_sysfs_hook_fn fn, void *ctx)
{
	g_hook = fn;
	g_hook_ctx = ctx;
}

/* The hook may sleep, and the file may go meanwhile: what the handler
 * needs is taken before. */
static void kx_run_hook(const char *path)
{
	if (g_hook)
		g_hook(path, g_hook_ctx);
}

int kx_sysfs_read(const char *path, std::string *out)
{
	kx_call c("sysfs");
	// Links are followed, including the last one.
	kx_snode *n = kx_lookup(path, true);
	if (!n)
		return -ENOENT;
	if (n->type == KX_S_DIR)
		return -EISDIR;
	// Builtins skip the mode and handler checks.
	if (n->builtin) {
		*out = n->builtin();
		return 0;
	}
	if (!(n->attr->mode & S_IRUGO) || !kx_has_show(n))
		return -EACCES;
	std::vector<char> page(kx_page, 0);
	ssize_t r;
	struct kobject *kobj = n->kobj;
	struct attribute *attr = n->attr;
	// Everything the handler needs is taken before the hook, which may sleep while the node goes
	// away.
	kx_mod *mod = kx_mod_of(attr->owner);
	{
		// Pin the module, then hold the object, run the hook, guard, and call. The scope ends
		// before the copy, so the hold and pin are released; page is local and stays valid.
		kx_mod_pin pin(attr->owner);
		if (!pin.ok)
			return -ENODEV;
		kx_handler_hold hold(kobj);
		kx_run_hook(path);
		kx_mod_guard g(mod);
		r = kobj->ktype->sysfs_ops->show(kobj, attr, page.data());
	}
	if (r < 0)
		return (int)r;
	// A show past the page is reported and cut to the page.
	if ((size_t)r > kx_page) {
		kx_report("BUG: %s: show wrote %zd bytes, past the page", path, r);
		r = (ssize_t)kx_page;
	}
	out->assign(page.data(), (size_t)r);
	return 0;
}

int kx_sysfs_write(const char *path, const std::string &data)
{
	kx_call c("sysfs");
	kx_snode *n = kx_lookup(path, true);
	if (!n)
		return -ENOENT;
	if (n->type == KX_S_DIR)
		return -EISDIR;
	// Builtins are read-only.
	if (n->builtin || !(n->attr->mode & S_IWUGO) || !kx_has_store(n))
		return -EACCES;
	/* as sysfs: at most a page less one byte, terminated, in a zeroed page */
	std::vector<char> page(kx_page, 0);
	// For example, 5000 bytes of data pass 4095 bytes to store.
	size_t len = data.size() < kx_page - 1 ? data.size() : kx_page - 1;
	memcpy(page.data(), data.data(), len);
	struct kobject *kobj = n->kobj;
	struct attribute *attr = n->attr;
	kx_mod *mod = kx_mod_of(attr->owner);
	kx_mod_pin pin(attr->owner);
	if (!pin.ok)
		return -ENODEV;
	kx_handler_hold hold(kobj);
	kx_run_hook(path);
	kx_mod_guard g(mod);
	// The store's return value, a count or an error, is passed straight back.
	return (int)kobj->ktype->sysfs_ops->store(kobj, attr, page.data(), len);
}

int kx_sysfs_readlink(const char *path, std::string *target)
{
	kx_call c("sysfs");
	// The last link is not followed, so the link itself is found.
	kx_snode *n = kx_lookup(path, false);
	if (!n)
		return -ENOENT;
	if (n->type != KX_S_LINK)
		return -EINVAL;
	*target = n->target ? kx_snode_path(n->target) : n->target_path;
	return 0;
}

int kx_sysfs_list(const char *dir, std::vector<std::string> *names)
{
	kx_call c("sysfs");
	kx_snode *n = kx_lookup(dir, true);
	if (!n)
		return -ENOENT;
	if (n->type != KX_S_DIR)
		return -ENOTDIR;
	names->clear();
	for (auto &k : n->kids)
		names->push_back(k.first);
	return 0;
}

long kx_sysfs_mode(const char *path)
{
	kx_call c("sysfs");
	// A link reports its own mode, 0777, rather than its target's.
	kx_snode *n = kx_lookup(path, false);
	if (!n)
		return -ENOENT;
	if (n->type == KX_S_LINK)
		return S_IFLNK | 0777;
	if (n->type == KX_S_DIR)
		return S_IFDIR | 0755;
	if (n->builtin)
		return S_IFREG | 0444;
	// Masked to the permission bits, so the type bits come only from S_IFREG.
	return S_IFREG | (n->attr->mode & 07777);
}

/* ---- network devices ---- */

static std::vector<struct net_device *> g_netdevs;
// Last ifindex given; the first registration after a reset gets 1.
static int g_ifindex;

void kx_netdev_hook(kx_netdev_hook_fn fn, void *ctx)
{
	g_net_hook = fn;
	g_net_hook_ctx = ctx;
}

void kx_net_reset()
{
	g_net_hook = nullptr;
	g_net_hook_ctx = nullptr;
	// Devices are marked unregistered but not freed here.
	for (auto *d : g_netdevs)
		d->reg_state = NETREG_UNREGISTERED;
	g_netdevs.clear();
	g_ifindex = 0;
	/* the devices themselves are accounted memory, freed by the core */
}

void kx_net_purge(kx_mod *m)
{
	// Iterates over a copy, since unregister_netdev removes entries from g_netdevs.
	std::vector<struct net_device *> devs = g_netdevs;
	for (auto *d : devs)
		if (kx_res_owner("netdev", (uintptr_t)d, 0) == m)
			unregister_netdev(d);
}

static void kx_netdev_unlist(struct net_device *dev)
{
	for (size_t i = 0; i < g_netdevs.size(); i++)
		if (g_netdevs[i] == dev)
			g_netdevs.erase(g_netdevs.begin() + (long)i);
}

extern "C" {

struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				void (*setup)(struct net_device *))
{
	if (sizeof_priv < 0 || !name || !setup)
		return NULL;
	if (kx_should_fail(KX_FAIL_NETDEV_ALLOC))
		return NULL;
	// The header is rounded up to NETDEV_ALIGN so priv is aligned; with a 1000-byte header and an
	// alignment of 32, priv starts at 1024.
	size_t head = (sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1);
	void *p = calloc(1, head + (size_t)sizeof_priv);
	if (!p)
		return NULL;
	auto *dev = (struct net_device *)p;
	// priv stays null when no private area is asked for; calloc leaves the rest zeroed.
	if (sizeof_priv)
		dev->priv = (char *)p + head;
	strlcpy(dev->name, name, sizeof(dev->name));
	dev->reg_state = NETREG_UNINITIALIZED;
	kx_res_add("netdev", (uintptr_t)dev, 0, std::string("net device ") + dev->name);
	// setup runs after the ledger entry, so the device is accounted while it runs.
	setup(dev);
	return dev;
}

void free_netdev(struct net_device *dev)
{
	if (!dev)
		return;
	// A registered device is never freed; it must be unregistered first.
	if (dev->reg_state == NETREG_REGISTERED) {
		kx_report("BUG: free_netdev of %s while registered", dev->name);
		return;
	}
	if (!kx_res_del("netdev", (uintptr_t)dev, 0)) {
		kx_report("BUG: free_netdev of %p, which was not allocated so", (void *)dev);
		return;
	}
	// The memory stays until no sysfs handler holds the class device's object.
	kx_sysfs_release(&dev->class_dev.kobj, [dev] { free(dev); });
}

static int kx_name_taken(const char *name)
{
	for (auto *d : g_netdevs)
		if (strcmp(d->name, name) == 0)
			return 1;
	return 0;
}

int register_netdev(struct net_device *dev)
{
	if (!dev)
		return -EINVAL;
	/* the kernel stops here (BUG_ON): a device is registered once */
	if (dev->reg_state != NETREG_UNINITIALIZED) {
		kx_report("BUG: register_netdev of %s, which is %s", dev->name,
			  dev->reg_state == NETREG_REGISTERED ? "registered already"
							      : "unregistered already");
		return -EINVAL;
	}
	/* where the kernel takes its lock, and may sleep */
	if (g_net_hook)
		g_net_hook(dev->name, g_net_hook_ctx);
	if (kx_should_fail(KX_FAIL_NETDEV_REGISTER))
		return -ENOMEM;
	const char *pct = strchr(dev->name, '%');
	if (pct) {
		// A template takes a single "%d" and nothing else; for example "eth%d" with eth0 and eth1
		// registered becomes eth2.
		if (pct[1] != 'd' || strchr(pct + 2, '%'))
			return -EINVAL;
		char fmt[IFNAMSIZ];
		strlcpy(fmt, dev->name, sizeof(fmt));
		int i;
		for (i = 0; i < 1000; i++) {
			char cand[IFNAMSIZ * 2];
			snprintf(cand, sizeof(cand), "%.*s%d%s", (int)(pct - dev->name), fmt, i,
				 pct + 2);
			// Candidates too long for IFNAMSIZ are skipped; after 1000 tries the call gives
			// -ENFILE.
			if (strlen(cand) < IFNAMSIZ && !kx_name_taken(cand)) {
				strlcpy(dev->name, cand, sizeof(dev->name));
				break;
			}
		}
		if (i == 1000)
			return -ENFILE;
	}
	if (!dev->name[0])
		return -EINVAL;
	if (kx_name_taken(dev->name))
		return -EEXIST;
	// An init failure leaves the device unregistered and uses up no ifindex.
	if (dev->init) {
		int rc = dev->init(dev);
		if (rc)
			return rc;
	}
	dev->ifindex = ++g_ifindex;
	dev->reg_state = NETREG_REGISTERED;
	g_netdevs.push_back(dev);
	struct class_device *cd = &dev->class_dev;
	strlcpy(cd->class_id, dev->name, sizeof(cd->class_id));
	cd->kobj.k_name = cd->class_id;
	cd->kobj.ktype = &kx_class_device_ktype;
	// The directory is named after the final name and bound to the class device's object.
	kx_snode *dir = kx_sysfs_mkdir(std::string("/sys/class/net/") + dev->name, &cd->kobj);
	// Builtins capture dev and read its live fields at each read.
	kx_sysfs_builtin(dir, "ifindex", [dev] { return std::to_string(dev->ifindex) + "\n"; });
	kx_sysfs_builtin(dir, "mtu", [dev] { return std::to_string(dev->mtu) + "\n"; });
	kx_sysfs_builtin(dir, "type", [dev] { return std::to_string(dev->type) + "\n"; });
	kx_sysfs_builtin(dir, "address", [dev] {
		std::string s;
		// For example, addr_len 6 gives "00:11:22:33:44:55\n"; b holds a colon, two hex digits and
		// the NUL.
		for (int i = 0; i < dev->addr_len && i < MAX_ADDR_LEN; i++) {
			char b[4];
			snprintf(b, sizeof(b), "%s%02x", i ? ":" : "", dev->dev_addr[i]);
			s += b;
		}
		return s + "\n";
	});
	// The device link is made only if the parent device already has a directory.
	if (cd->dev && cd->dev->kobj.kx_dir)
		kx_sysfs_kernel_link(dir, "device", (kx_snode *)cd->dev->kobj.kx_dir);
	kx_res_add("netdev_registered", (uintptr_t)dev, 0,
		   std::string("registered net device ") + dev->name);
	return 0;
}

void unregister_netdev(struct net_device *dev)
{
	if (!dev || dev->reg_state != NETREG_REGISTERED) {
		kx_report("BUG: unregister_netdev of a device not registered");
		return;
	}
	// A running device is stopped first, and IFF_UP is cleared even with no stop handler.
	if (dev->flags & IFF_UP) {
		if (dev->stop)
			dev->stop(dev);
		dev->flags &= (unsigned short)~IFF_UP;
	}
	// The directory goes before the device leaves the list, and any links to it are left dangling.
	kx_sysfs_rmdir((kx_snode *)dev->class_dev.kobj.kx_dir);
	kx_netdev_unlist(dev);
	dev->reg_state = NETREG_UNREGISTERED;
	kx_res_del("netdev_registered", (uintptr_t)dev, 0);
}

struct net_device *dev_get_by_name(const char *name)
{
	// No reference is taken; dev_put has nothing to drop.
	for (auto *d : g_netdevs)
		if (strcmp(d->name, name) == 0)
			return d;
	return NULL;
}

void dev_put(struct net_device *dev)
{
	(void)dev;
}

void ether_setup(struct net_device *dev)
{
	dev->type = ARPHRD_ETHER;
	dev->hard_header_len = ETH_HLEN;
	dev->mtu = ETH_DATA_LEN;
	dev->addr_len = ETH_ALEN;
	// Broadcast becomes ff:ff:ff:ff:ff:ff.
	dev->tx_queue_len = 1000;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xFF, ETH_ALEN);
}

struct net_device *alloc_etherdev(int sizeof_priv)
{
	return alloc_netdev(sizeof_priv, "eth%d", ether_setup);
}

void netif_start_queue(struct net_device *dev)
{
	// A clear XOFF bit means the queue runs; wake and start do the same.
	dev->state &= ~(1ul << KX_LINK_STATE_XOFF);
}

void netif_stop_queue(struct net_device *dev)
{
	dev->state |= 1ul << KX_LINK_STATE_XOFF;
}

void netif_wake_queue(struct net_device *dev)
{
	netif_start_queue(dev);
}

int netif_queue_stopped(const struct net_device *dev)
{
	return (dev->state >> KX_LINK_STATE_XOFF) & 1;
}

void netif_carrier_on(struct net_device *dev)
{
	// The bit is set while there is no carrier, so a zeroed device reads as carrier ok.
	dev->state &= ~(1ul << KX_LINK_STATE_NOCARRIER);
}

void netif_carrier_off(struct net_device *dev)
{
	dev->state |= 1ul << KX_LINK_STATE_NOCARRIER;
}

int netif_carrier_ok(const struct net_device *dev)
{
	return !((dev->state >> KX_LINK_STATE_NOCARRIER) & 1);
}

int netif_running(const struct net_device *dev)
{
	// Running depends on IFF_UP alone.
	return (dev->flags & IFF_UP) != 0;
}

} /* extern "C" */

std::vector<std::string> kx_netdevs()
{
	kx_call c("net");
	std::vector<std::string> v;
	// Names come in registration order.
	for (auto *d : g_netdevs)
		v.push_back(d->name);
	return v;
}

int kx_netdev_xmit(const char *name, const void *data, size_t len)
{
	kx_call c("net");
	struct net_device *dev = dev_get_by_name(name);
	if (!dev)
		return -ENODEV;
	// The frame is copied into a fresh skb before the handler is checked.
	struct sk_buff *skb = alloc_skb((unsigned)len, GFP_ATOMIC);
	if (!skb)
		return -ENOMEM;
	memcpy(skb_put(skb, (unsigned)len), data, len);
	skb->dev = dev;
	if (!dev->hard_start_xmit) {
		/* no handler: the frame is dropped, never handed to NULL */
		kfree_skb(skb);
		return -ENODEV;
	}
	// The driver takes the skb and returns its result directly.
	return dev->hard_start_xmit(skb, dev);
}
