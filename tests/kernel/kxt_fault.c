/* A small driver for the stand-in's catch matrix: one of each resource, a
 * node whose request and /proc file take a lock and copy to the caller,
 * and an interrupt handler.  Built once clean and once per fault, each
 * variant with exactly one fault of the kind real drivers have. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/timer.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/jiffies.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/pci.h>
#include <linux/ioport.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <linux/spinlock.h>
#include <asm/io.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

#ifndef KXT_FAULT
/* With no build flag the value is 0, which is KXT_NONE: the clean build. */
#define KXT_FAULT 0
#endif
/* A compile-time constant, true only in the variant whose KXT_FAULT equals KXT_name. In every
   other build each branch guarded by it is dead code. */
#define F(name) (KXT_FAULT == KXT_##name)

/* The values follow the declaration order from KXT_NONE = 0, so inserting a name shifts the number
   of every later one. */
enum {
	KXT_NONE,
	KXT_LEAK_MEM,
	KXT_LEAK_IRQ,
	KXT_LEAK_MAP,
	KXT_LEAK_REGION,
	KXT_LEAK_CHRDEV,
	KXT_LEAK_PROC,
	KXT_LEAK_PCI,
	KXT_LEAK_TIMER,
	KXT_INIT_UNDO,
	KXT_DOUBLE_FREE,
	KXT_WRONG_FREE_IRQ,
	KXT_SPIN_RETURN,
	KXT_SPIN_PROC,
	KXT_IRQ_RETURN,
	KXT_DOWN_IRQ,
	KXT_DOWN_SPIN,
	KXT_MSLEEP_SPIN,
	KXT_GFP_SPIN,
	KXT_WAIT_SPIN,
	KXT_COPY_IRQ,
	KXT_COPY_SPIN,
	KXT_RESCHED_SPIN,
	KXT_EXTRA_UP,
	KXT_TWO_MINORS,
	KXT_DEADLOCK,
	KXT_USE_AFTER_FREE,
	KXT_OVERRUN,
	KXT_NULL,
	KXT_TIMER_SPIN,
	KXT_RELEASE_TWICE,
	KXT_IRQ_SPIN,
	KXT_IOREMAP_SPIN,
	KXT_PROC_NO_OWNER,
};

#define KXT_IRQ 9
/* Physical base of the 0x100-byte window that init requests and maps. Exit and the unwind release
   the same base and length. */
#define KXT_MEM 0x30000000ul

static void *g_mem;
static void __iomem *g_regs;
static dev_t g_devno;
static struct cdev g_cdev;
static struct timer_list g_timer;
static struct semaphore g_sem;
static spinlock_t g_lock;
static wait_queue_head_t g_wait;
/* Only its address is used: it is the dev_id cookie, and free_irq must be given the same pointer
   as request_irq. */
static int g_irq_dev;
static int g_value = 42;
static int g_irq_seen;
static int __user *g_irq_user; /* a user address kept by the request */

static const struct pci_device_id kxt_ids[] = {{0x7777, 0x0001, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
					       {
						       0,
					       }};

/* Probe refuses every device, so no card is ever bound and remove has nothing to undo. */
static int kxt_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	return -ENODEV;
}

static void kxt_remove(struct pci_dev *pdev) {}

static struct pci_driver kxt_pci = {
	.name = "kxt_fault",
	.id_table = kxt_ids,
	.probe = kxt_probe,
	.remove = kxt_remove,
};

/* The count is taken under the irqsave form of the lock because ioctl and the /proc read take the
   same lock from task context. */
static irqreturn_t kxt_irq(int irq, void *dev, struct pt_regs *regs)
{
	unsigned long flags;

	spin_lock_irqsave(&g_lock, flags);
	g_irq_seen++;
	spin_unlock_irqrestore(&g_lock, flags);
	if (F(DOWN_IRQ)) {
		down(&g_sem);
		up(&g_sem);
	}
	if (F(COPY_IRQ) && g_irq_user)
		copy_to_user(g_irq_user, &g_value, sizeof(g_value));
	return IRQ_HANDLED;
}

static void kxt_timer(unsigned long data)
{
	spin_lock(&g_lock);
	g_value++;
	if (!F(TIMER_SPIN))
		spin_unlock(&g_lock);
}

/* Reads g_value under the semaphore, adds the interrupt count under the spin lock, then copies the
   sum to the user address in arg. It returns -EFAULT when that copy fails. */
static int kxt_ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg)
{
	int __user *user = (int __user *)arg;
	int v;

	down(&g_sem);
	v = g_value;
	if (F(EXTRA_UP))
		up(&g_sem);
	up(&g_sem);

	spin_lock(&g_lock);
	v += g_irq_seen;
	if (F(DOWN_SPIN)) {
		down(&g_sem);
		up(&g_sem);
	}
	if (F(MSLEEP_SPIN))
		msleep(1);
	if (F(GFP_SPIN))
		kfree(kmalloc(16, GFP_KERNEL));
	if (F(WAIT_SPIN))
		wait_event(g_wait, v != 0);
	if (F(COPY_SPIN))
		copy_to_user(user, &v, sizeof(v));
	if (F(RESCHED_SPIN))
		cond_resched();
	if (!F(SPIN_RETURN))
		spin_unlock(&g_lock);
	if (F(IRQ_RETURN))
		local_irq_disable();
	if (F(DEADLOCK)) {
		down(&g_sem);
		down(&g_sem);
	}
	if (F(USE_AFTER_FREE)) {
		int *p = kmalloc(sizeof(*p), GFP_KERNEL);

		kfree(p);
		v = *(volatile int *)p;
	}
	if (F(OVERRUN))
		v = ((volatile char *)g_mem)[100];
	if (F(NULL))
		v = *(volatile int *)(unsigned long)(cmd == 0xdead ? arg : 0);

	/* Kept so the interrupt handler can see the address of the last request. */
	g_irq_user = user;
	if (copy_to_user(user, &v, sizeof(v)))
		return -EFAULT;
	return 0;
}

static const struct file_operations kxt_fops = {
	.owner = THIS_MODULE,
	.ioctl = kxt_ioctl,
};

/* Only offset 0 produces text, for example "irqs 1\n". Later offsets return 0 with eof set, so the
   reader stops. */
static int kxt_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	int n;

	spin_lock(&g_lock);
	n = off ? 0 : scnprintf(page, count, "irqs %d\n", g_irq_seen);
	if (!F(SPIN_PROC))
		spin_unlock(&g_lock);
	*eof = 1;
	return n;
}

static int __init kxt_init(void)
{
	struct proc_dir_entry *e;
	int err;

	/* The semaphore, lock and wait queue are set up before anything that can fail, since the
	   handler, timer and entries use them. */
	sema_init(&g_sem, 1);
	spin_lock_init(&g_lock);
	init_waitqueue_head(&g_wait);
	g_mem = kmalloc(100, GFP_KERNEL);
	if (!g_mem)
		return -ENOMEM;
	if (F(INIT_UNDO))
		return -EIO;
	if (F(IRQ_SPIN))
		spin_lock(&g_lock);
	err = request_irq(KXT_IRQ, kxt_irq, SA_SHIRQ, "kxt_fault", &g_irq_dev);
	if (F(IRQ_SPIN))
		spin_unlock(&g_lock);
	if (err)
		goto err_mem;
	/* request_mem_region returns a pointer, not an error code, so err is set beforehand. The same
	   -EBUSY is returned when ioremap fails at 722. */
	err = -EBUSY;
	if (!request_mem_region(KXT_MEM, 0x100, "kxt_fault"))
		goto err_irq;
	if (F(IOREMAP_SPIN))
		spin_lock(&g_lock);
	g_regs = ioremap(KXT_MEM, 0x100);
	if (F(IOREMAP_SPIN))
		spin_unlock(&g_lock);
	if (!g_regs)
		goto err_region;
	err = alloc_chrdev_region(&g_devno, 0, F(TWO_MINORS) ? 2 : 1, "kxt_fault");
	if (err)
		goto err_map;
	cdev_init(&g_cdev, &kxt_fops);
	g_cdev.owner = THIS_MODULE;
	err = cdev_add(&g_cdev, g_devno, F(TWO_MINORS) ? 2 : 1);
	if (err)
		goto err_chrdev;
	err = pci_register_driver(&kxt_pci);
	if (err)
		goto err_cdev;
	e = create_proc_read_entry("kxt_fault", 0444, NULL, kxt_read, NULL);
	/* create_proc_read_entry only signals failure by NULL, so the error code is supplied here. */
	if (!e) {
		err = -ENOMEM;
		goto err_pci;
	}
	/* The owner pins the module while its entry is being read. */
	if (!F(PROC_NO_OWNER))
		e->owner = THIS_MODULE;
	/* The timer is armed last, after every step that can fail, so no error label has to delete it. */
	setup_timer(&g_timer, kxt_timer, 0);
	/* the one that runs holding its lock fires during the drive */
	mod_timer(&g_timer, jiffies + (F(TIMER_SPIN) ? 10 : 100000));
	return 0;

/* Each label undoes only the steps that succeeded before the failing one, in reverse order of
   acquisition. */
err_pci:
	pci_unregister_driver(&kxt_pci);
err_cdev:
	cdev_del(&g_cdev);
err_chrdev:
	unregister_chrdev_region(g_devno, 1);
err_map:
	iounmap(g_regs);
err_region:
	release_mem_region(KXT_MEM, 0x100);
err_irq:
	free_irq(KXT_IRQ, &g_irq_dev);
err_mem:
	kfree(g_mem);
	return err;
}

/* Releases in the reverse order of init. The timer goes first so kxt_timer cannot run afterwards,
   and the memory goes last. */
static void __exit kxt_exit(void)
{
	if (!F(LEAK_TIMER))
		del_timer_sync(&g_timer);
	if (!F(LEAK_PROC))
		remove_proc_entry("kxt_fault", NULL);
	if (!F(LEAK_PCI))
		pci_unregister_driver(&kxt_pci);
	cdev_del(&g_cdev);
	if (!F(LEAK_CHRDEV))
		unregister_chrdev_region(g_devno, F(TWO_MINORS) ? 2 : 1);
	if (!F(LEAK_MAP))
		iounmap(g_regs);
	if (!F(LEAK_REGION))
		release_mem_region(KXT_MEM, 0x100);
	if (F(RELEASE_TWICE))
		release_mem_region(KXT_MEM, 0x100);
	if (!F(LEAK_IRQ))
		free_irq(KXT_IRQ, F(WRONG_FREE_IRQ) ? (void *)&g_value : (void *)&g_irq_dev);
	if (!F(LEAK_MEM))
		kfree(g_mem);
	if (F(DOUBLE_FREE))
		kfree(g_mem);
}

module_init(kxt_init);
module_exit(kxt_exit);

MODULE_DESCRIPTION("stand-in catch-matrix module");
MODULE_LICENSE("GPL");
