/* Module identity, module information and the entry points.
 *
 * A module is a shared object that the stand-in loads; its entry points are
 * `init_module` and `cleanup_module` (module_init/module_exit alias them),
 * and its module information is announced to the kernel while it loads.
 */
#ifndef KX_LINUX_MODULE_H
#define KX_LINUX_MODULE_H
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/moduleparam.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KBUILD_MODNAME
#define KBUILD_MODNAME "kernel"
#endif

struct module {
	char name[64];
	void *kx_priv; /* the loader's record */
};

void kx_module_announce(struct module *mod);
void kx_module_info(struct module *mod, const char *tag, const char *value);
void kx_module_device_table(struct module *mod, const char *bus, const void *table);
int try_module_get(struct module *mod);
void module_put(struct module *mod);

#ifndef __cplusplus
/* One record per module: every file of the module shares it. */
__attribute__((weak, visibility("hidden"))) struct module kx_this_module = {KBUILD_MODNAME, NULL};
#define THIS_MODULE (&kx_this_module)

static void __attribute__((constructor, used)) kx_module_ctor(void)
{
	kx_module_announce(THIS_MODULE);
}

#define KX_PASTE2(a, b) a##b
#define KX_PASTE(a, b) KX_PASTE2(a, b)
#define KX_MODINFO_FN(tag, value, n)                                                  \
	static void __attribute__((constructor, used)) KX_PASTE(kx_modinfo_, n)(void) \
	{                                                                             \
		kx_module_announce(THIS_MODULE);                                      \
		kx_module_info(THIS_MODULE, tag, value);                              \
	}
#define KX_MODINFO(tag, value) KX_MODINFO_FN(tag, value, __COUNTER__)

#define MODULE_LICENSE(x) KX_MODINFO("license", x)
#define MODULE_DESCRIPTION(x) KX_MODINFO("description", x)
#define MODULE_AUTHOR(x) KX_MODINFO("author", x)
#define MODULE_VERSION(x) KX_MODINFO("version", x)
#define MODULE_ALIAS(x) KX_MODINFO("alias", x)
#define MODULE_DEVICE_TABLE(type, name)                                                          \
	static void __attribute__((constructor, used)) KX_PASTE(kx_modtable_, __COUNTER__)(void) \
	{                                                                                        \
		kx_module_announce(THIS_MODULE);                                                 \
		kx_module_device_table(THIS_MODULE, #type, &(name));                             \
	}

int init_module(void) __attribute__((visibility("default")));
void cleanup_module(void) __attribute__((visibility("default")));
#define module_init(fn) int init_module(void) __attribute__((alias(#fn)));
#define module_exit(fn) void cleanup_module(void) __attribute__((alias(#fn)));
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define EXPORT_SYMBOL(sym)
#define EXPORT_SYMBOL_GPL(sym)

#ifdef __cplusplus
}
#endif
#endif
