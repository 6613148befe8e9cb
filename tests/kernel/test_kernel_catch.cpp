// The catch matrix: every kind of driver fault that a real 2.6.16 kernel
// would not survive fails the run on the stand-in.  Each row loads the
// same small driver built with one fault, drives it as user space and a
// device would (a request, an interrupt, a /proc read, the unload), and
// checks that the stand-in reported it; the clean build reports nothing.
#include <gtest/gtest.h>

#include <kx/kx.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const unsigned kIrq = 9;

std::string module_path(const char *variant)
{
	return std::string(KXT_FAULT_DIR) + "/kxt_fault_" + variant + ".so";
}

struct Outcome {
	int load = 0;
	long ioctl = 0;
	bool second_minor = false; // a node on minor 1 answers
	int left = 0;              // unload's count
	std::string log;           // the log before the halt
	int faults = 0;            // kx_halt's verdict
};

int major_of(const char *name)
{
	for (const std::string &r : kx_chrdev_regions()) {
		size_t sp = r.find(' ');
		if (sp != std::string::npos && r.substr(sp + 1) == name)
			return atoi(r.c_str());
	}
	return -1;
}

// Drives one variant from boot to halt.
Outcome drive(const char *variant)
{
	Outcome run;
	kx_boot(0);
	std::string name;
	run.load = kx_module_load(module_path(variant).c_str(), &name);
	if (run.load == 0) {
		int major = major_of("kxt_fault");
		kx_file *f = nullptr;
		if (major > 0 && kx_chrdev_open((uint32_t)major << 20, &f) == 0) {
			int v = 0;
			run.ioctl = kx_chrdev_ioctl(f, 1, &v, sizeof v);
			kx_chrdev_close(f);
		}
		kx_irq_trigger(kIrq);
		kx_advance(20); /* past the timer of the variant that fires it */
		std::string text;
		kx_proc_cat("/proc/kxt_fault", &text);
		kx_file *g = nullptr;
		if (major > 0 && kx_chrdev_open(((uint32_t)major << 20) | 1, &g) == 0) {
			run.second_minor = true;
			kx_chrdev_close(g);
		}
		run.left = kx_module_unload(name.c_str());
	}
	run.log = kx_log();
	run.faults = kx_halt();
	return run;
}

TEST(CatchMatrix, CleanDriverPassesEveryCheck)
{
	Outcome r = drive("none");
	EXPECT_EQ(0, r.load);
	EXPECT_EQ(0, r.ioctl);
	EXPECT_FALSE(r.second_minor);
	EXPECT_EQ(0, r.left);
	EXPECT_EQ(0, r.faults) << r.log;
	EXPECT_EQ(std::string::npos, r.log.find("kx:")) << r.log;
}

struct Row {
	const char *variant;
	const char *report; // what the log must hold
};

TEST(CatchMatrix, EachFaultFailsTheRun)
{
	const Row rows[] = {
		// leaks, reported and counted at unload
		{"leak_mem", "unload left kmalloc"},
		{"leak_irq", "unload left irq"},
		{"leak_map", "unload left ioremap"},
		{"leak_region", "unload left mem_region"},
		{"leak_chrdev", "unload left chrdev_region"},
		{"leak_proc", "unload left proc"},
		{"leak_pci", "unload left pci_driver"},
		{"leak_timer", "unload left timer"},
		{"init_undo", "failed init left kmalloc"},
		// releases
		{"double_free", "BUG: kfree of"},
		{"wrong_free_irq", "BUG: free_irq"},
		// back to user space atomic
		{"spin_return", "BUG: returning to user space from ioctl with a spin lock held"},
		{"spin_proc", "BUG: returning to user space from proc with a spin lock held"},
		{"irq_return", "BUG: returning to user space from ioctl with interrupts disabled"},
		// what may sleep, even when it would not have to wait
		{"down_irq", "BUG: sleeping function down called in interrupt context"},
		{"down_spin", "BUG: sleeping function down called from invalid context"},
		{"msleep_spin", "msleep"},
		{"gfp_spin", "BUG: sleeping allocation"},
		{"wait_spin", "BUG: sleeping function wait_event called from invalid context"},
		{"copy_irq", "BUG: sleeping function copy_to_user called in interrupt context"},
		{"copy_spin", "BUG: sleeping function copy_to_user called from invalid context"},
		{"resched_spin", "BUG: sleeping function cond_resched called from invalid context"},
		{"extra_up", "BUG: up() on semaphore"},
		// named where it happened, not on what runs next
		{"timer_spin", ", kxt_fault_timer_spin) returned with a spin lock held"},
		{"release_twice", "BUG: release of mem region 30000000-300000ff that is not held"},
		// may sleep: they allocate with GFP_KERNEL
		{"irq_spin", "BUG: sleeping function request_irq called from invalid context"},
		{"ioremap_spin", "BUG: sleeping function ioremap called from invalid context"},
		// the module is not pinned while its file is open
		{"proc_no_owner",
		 "BUG: /proc entry /proc/kxt_fault of kxt_fault_proc_no_owner read without the "
		 "module as its owner"},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.variant);
		Outcome r = drive(row.variant);
		EXPECT_GT(r.faults, 0) << r.log;
		EXPECT_NE(std::string::npos, r.log.find(row.report)) << r.log;
	}
}

// Two minors are no misuse of the kernel: the driver's own contract says
// one.  The check that catches it must run while the module is loaded.
TEST(CatchMatrix, SecondMinorShowsWhileLoaded)
{
	Outcome r = drive("two_minors");
	EXPECT_TRUE(r.second_minor);
	EXPECT_EQ(0, r.faults) << r.log;
}

// Faults that end the process: the deadlock detector, and the sanitizer
// for memory errors (without it a use after free or an overrun goes
// unseen, so those rows need the sanitizer build).
TEST(CatchMatrixDeathTest, FatalFaultsEndTheRun)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(drive("deadlock"), "deadlock");
	EXPECT_DEATH(drive("null"), "");
#if defined(__SANITIZE_ADDRESS__)
	EXPECT_DEATH(drive("use_after_free"), "heap-use-after-free");
	EXPECT_DEATH(drive("overrun"), "heap-buffer-overflow");
#endif
}

} // namespace
