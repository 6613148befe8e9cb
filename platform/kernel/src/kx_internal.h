/* Shared state of the kernel stand-in's files.  Everything here is touched
 * only by the task that holds the processor (g_big held). */
#ifndef KX_INTERNAL_H
#define KX_INTERNAL_H

#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/module.h>
#include <kx/kx.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct kx_mod;

enum kx_task_state { KX_T_RUNNING, KX_T_READY, KX_T_BLOCKED };
enum kx_wake { KX_W_NONE, KX_W_WOKEN, KX_W_TIMEOUT, KX_W_SIGNAL };

struct kx_user_range {
	uintptr_t lo, hi;
};

struct kx_task {
	std::condition_variable cv;
	std::string name;
	kx_task_state state = KX_T_RUNNING;
	kx_wake wake = KX_W_NONE;
	bool interruptible = false;
	bool sigpending = false;
	bool worker = false;
	bool leaving = false; /* its call is done; it waits only to return */
	uint64_t timeout_event = 0;
	struct task_struct ts {};
	std::vector<kx_user_range> user;
	std::unique_lock<std::mutex> *lock = nullptr;
};

/* ---- scheduler (sched.cpp) ---- */
extern std::mutex g_big;
extern kx_task *g_cur;
extern bool g_booted;
extern uint64_t g_now; /* ms since boot */
extern uint32_t g_jiffies_start;
extern int g_irq_off; /* local interrupt mask depth */
extern int g_hardirq; /* running interrupt handlers */
extern int g_softirq; /* running timers and model events */
extern int g_atomic;  /* spin locks held */

kx_task *kx_self();         /* this thread's task (must be in a call) */
void kx_ready(kx_task *t);  /* make a blocked task runnable */
void kx_block(kx_task *me); /* give up the processor until ready */
bool kx_can_sleep(const char *what);
bool kx_might_sleep(const char *what); /* reports a BUG in atomic context */
/* Sleep with a timeout in jiffies (KX_WAIT_FOREVER: none). */
kx_wake kx_sleep(kx_task *me, long timeout, bool interruptible);
void kx_time_advance(uint64_t ms); /* busy wait */
uint64_t kx_event_add(uint64_t due, std::function<void()> fn, kx_mod *owner, const char *kind,
		      const void *key);
bool kx_event_del(uint64_t id);
void kx_events_purge(kx_mod *owner);
void kx_irq_deliver();
void kx_run_due_timers();
void kx_work_purge(kx_mod *owner);
int kx_sched_forget_range(uintptr_t lo, uintptr_t hi);
bool kx_work_running_for(kx_mod *m);
void kx_sched_boot();
void kx_sched_halt_workers();

/* ---- modules and accounting (core.cpp) ---- */
struct kx_mod {
	std::string name;
	std::string path;
	void *handle = nullptr;
	struct module *mod = nullptr;
	int (*init)(void) = nullptr;
	void (*exit)(void) = nullptr;
	std::vector<std::pair<std::string, std::string>> info;
	int refs = 0;
	bool live = false;  /* its init is done, its exit not begun: it may go */
	bool going = false; /* its exit runs: no new references */
};
extern kx_mod *g_cur_mod;

struct kx_mod_guard {
	kx_mod *saved;
	explicit kx_mod_guard(kx_mod *m) : saved(g_cur_mod) { g_cur_mod = m; }
	~kx_mod_guard() { g_cur_mod = saved; }
};
kx_mod *kx_mod_of(struct module *m);

/* A call from user space into a module's code pins the module for its
 * whole run, as an open file does: the unload is refused meanwhile, and a
 * module whose exit runs is not entered (ok false). */
struct kx_mod_pin {
	struct module *mod;
	bool ok;
	explicit kx_mod_pin(struct module *m) : mod(m), ok(try_module_get(m) != 0) {}
	~kx_mod_pin()
	{
		if (ok)
			module_put(mod);
	}
	kx_mod_pin(const kx_mod_pin &) = delete;
	kx_mod_pin &operator=(const kx_mod_pin &) = delete;
};

/* kind strings are static; key pairs identify one resource */
void kx_res_add(const char *kind, uintptr_t k1, uintptr_t k2, const std::string &desc);
bool kx_res_del(const char *kind, uintptr_t k1, uintptr_t k2);
kx_mod *kx_res_owner(const char *kind, uintptr_t k1, uintptr_t k2);
std::vector<uintptr_t> kx_res_keys(const char *kind, kx_mod *owner);
bool kx_res_has(const char *kind, uintptr_t k1, uintptr_t k2);
void kx_res_set_desc(const char *kind, uintptr_t k1, uintptr_t k2, const std::string &desc);

bool kx_should_fail(kx_fault kind);
void kx_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void kx_log_append(const char *text);
void kx_core_reset();

/* ---- per-file reset and purge hooks ---- */
void kx_pci_reset();
void kx_sysfs_reset();
void kx_chrdev_reset();
void kx_proc_reset();
void kx_net_reset();
void kx_fw_reset();
void kx_irq_reset();
void kx_purge_module(kx_mod *m);
void kx_pci_purge(kx_mod *m);
void kx_sysfs_purge(kx_mod *m);
void kx_chrdev_purge(kx_mod *m);
void kx_proc_purge(kx_mod *m);
void kx_net_purge(kx_mod *m);
void kx_irq_purge(kx_mod *m);
void kx_mem_purge(kx_mod *m);
void kx_fw_purge(kx_mod *m);

/* ---- sysfs internals (sysfs.cpp) ---- */
struct kx_snode;
kx_snode *kx_sysfs_mkdir(const std::string &path, struct kobject *kobj);
kx_snode *kx_sysfs_mkdir_in(kx_snode *parent, const std::string &name, struct kobject *kobj);
void kx_sysfs_rmdir(kx_snode *dir);
void kx_sysfs_builtin(kx_snode *dir, const std::string &name, std::function<std::string()> show);
void kx_sysfs_kernel_link(kx_snode *dir, const std::string &name, kx_snode *target);
void kx_sysfs_unlink(kx_snode *dir, const std::string &name);
/* Runs `release` now, or when the last handler running on the object
 * returns. */
void kx_sysfs_release(struct kobject *kobj, std::function<void()> release);
extern struct kobj_type kx_device_ktype;
extern struct kobj_type kx_class_device_ktype;

/* user memory (chrdev.cpp) */
struct kx_user_guard {
	kx_task *t;
	size_t n;
	kx_user_guard(const void *p, size_t len);
	~kx_user_guard();
};

#endif
