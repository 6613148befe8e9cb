/* A small module for the stand-in's tests: one of each resource, released
 * at exit unless built as the leaky variant.  The slow variant has a
 * device node too, and its /proc read and its exit sleep, so that user
 * calls and the unload overlap. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/workqueue.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/jiffies.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/cdev.h>

#define KXT_IRQ 9

static void *g_mem;
static struct timer_list g_timer;
static struct work_struct g_work;
static int g_runs;
/* Set at exit before the cancel, so a pass already running does not queue itself again. */
static int g_stop;
static int g_irq_dev;
#ifdef KXT_SLOW
static dev_t g_devno;
static struct cdev g_cdev;
static const struct file_operations kxt_fops = {
	.owner = THIS_MODULE,
};
#endif

static void kxt_timer(unsigned long data)
{
	printk(KERN_INFO "kxt: timer %lu at %u\n", data, jiffies);
}

/* Requeues itself every 1000 jiffies until g_stop is set. With init's first delay of 1000, passes
   run at 1000, 2000 and so on. */
static void kxt_work(void *data)
{
	g_runs++;
	printk(KERN_INFO "kxt: work %d at %u\n", g_runs, jiffies);
	if (!g_stop)
		schedule_delayed_work(&g_work, 1000);
}

static irqreturn_t kxt_irq(int irq, void *dev, struct pt_regs *regs)
{
	printk(KERN_INFO "kxt: irq %d\n", irq);
	return IRQ_HANDLED;
}

static int kxt_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
#ifdef KXT_SLOW
	msleep(100);
#endif
	*eof = 1;
	/* Only offset 0 yields text; later reads return 0 with eof set. */
	return off ? 0 : scnprintf(page, count, "runs %d\n", g_runs);
}

static int __init kxt_init(void)
{
	struct proc_dir_entry *e;

	g_mem = kmalloc(100, GFP_KERNEL);
	if (!g_mem)
		return -ENOMEM;
	setup_timer(&g_timer, kxt_timer, 7);
	mod_timer(&g_timer, jiffies + 500);
	INIT_WORK(&g_work, kxt_work, NULL);
	schedule_delayed_work(&g_work, 1000);
	/* A failed request is only logged: init still succeeds. */
	if (request_irq(KXT_IRQ, kxt_irq, SA_SHIRQ, "kxt", &g_irq_dev))
		printk(KERN_ERR "kxt: no irq\n");
	e = create_proc_read_entry("kxt", 0444, NULL, kxt_read, NULL);
	/* A missing entry is tolerated; its owner is set only when it exists. */
	if (e)
		e->owner = THIS_MODULE;
#ifdef KXT_SLOW
	if (!alloc_chrdev_region(&g_devno, 0, 1, "kxt")) {
		cdev_init(&g_cdev, &kxt_fops);
		g_cdev.owner = THIS_MODULE;
		cdev_add(&g_cdev, g_devno, 1);
	}
#endif
	printk(KERN_INFO "kxt: loaded\n");
	return 0;
}

static void __exit kxt_exit(void)
{
#ifdef KXT_SLOW
	/* The sleep comes before the node is removed, so user calls can arrive while exit runs. */
	msleep(100);
	cdev_del(&g_cdev);
	unregister_chrdev_region(g_devno, 1);
#endif
#ifndef KXT_LEAK
	remove_proc_entry("kxt", NULL);
	free_irq(KXT_IRQ, &g_irq_dev);
	/* First the flag, then the cancel of a pending delay, then the flush that waits for a running
	   pass. After that the timer is removed and the memory freed. */
	g_stop = 1;
	cancel_delayed_work(&g_work);
	flush_scheduled_work();
	del_timer_sync(&g_timer);
	kfree(g_mem);
#endif
	printk(KERN_INFO "kxt: unloaded\n");
}

module_init(kxt_init);
module_exit(kxt_exit);

MODULE_DESCRIPTION("stand-in test module");
MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_ALIAS("kxt-alias");
