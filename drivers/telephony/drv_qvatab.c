/*
 * drv_qvatab: analog telephony boards on the PCI bus.
 *
 * Keeps a table of up to four boards, derives their chip kinds, chip base
 * addresses and port numbers from the PCI subsystem id and slot, and
 * publishes them through /dev/qvatab (two requests) and two files under
 * /proc/driver/qvatab.  The chips themselves belong to other drivers.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/pci.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/string.h>
#include <asm/semaphore.h>
#include <asm/uaccess.h>

#include "qvatab.h"

#define DEV_NAME "qvatab"
#define QVATAB_VENDOR_ID 0x0055
#define QVATAB_DEVICE_ID 0x009C
#define BOARDS_MAX QVAB_MAX_BOARDS
#define CHIPS_PER_BOARD QVAB_POSITIONS
/* SUBSYS_ID_OFFSET is the Subsystem ID word of standard PCI config space. Probe reads it, and each
   two-bit field of that word gives the kind of one chip. */
#define SUBSYS_ID_OFFSET 0x2E
/* Chips sit this far apart from BAR 0, so chip j is at mem_addr + 0x100*j. With mem_addr
   0x18030000, chip 2 is at 0x18030200. */
#define CHIP_ADDR_STEP 0x100
#define PROC_PAGE_SIZE 4096

/* One table entry per bound board. A non-NULL pdev is what marks an entry taken, both for
   qvatab_next_free and for the readers. */
typedef struct board_slot_s {
	u32 index;
	struct pci_dev *pdev; /* NULL: slot empty */
	u8 enabled;
	u8 pci_slot;
	u16 subsystem_id;
	u32 mem_addr;
	/* Probe derives this from the PCI slot: slot 3 gives 3*8-16 = 8, so that board's ports start
	   at 8. */
	u8 first_port;
} board_slot_t;

static struct {
	/* Index that the next probe claims. Probe recomputes it after a success, and remove lowers it
	   to a freed index. */
	int next_free; /* -1: all slots taken */
	u8 count;
	/* Set by every probe and remove, cleared only by QVAB_GET_BOARDS_COUNT, and copied into each
	   parameter reply, so a caller can tell whether the table moved since it last counted. */
	u8 changed;
	board_slot_t slots[BOARDS_MAX];
} g_boardsman;

/* Serialises probe, removal, the requests and the /proc generators. */
static DECLARE_MUTEX(g_boards_lock);

static dev_t g_devno;
static struct cdev g_cdev;
static struct proc_dir_entry *g_proc_dir;

static int QVATAB_Ioctl(struct inode *inode, struct file *filp, unsigned int cmd,
			unsigned long arg);

static struct file_operations qvatab_fops = {
	.owner = THIS_MODULE,
	.ioctl = QVATAB_Ioctl,
};

static struct pci_device_id qvatab_pci_tbl[] = {{PCI_DEVICE(QVATAB_VENDOR_ID, QVATAB_DEVICE_ID)},
						{
							0,
						}};
MODULE_DEVICE_TABLE(pci, qvatab_pci_tbl);

/* Disables the device only if probe got as far as enabling it, so this serves both the probe error
   path and remove. */
static void pci_undef(board_slot_t *slot)
{
	if (slot->enabled == 1) {
		pci_disable_device(slot->pdev);
		slot->enabled = 0;
	}
	printk(KERN_INFO "%s: %s()\n", DEV_NAME, "pci_undef");
}

/* Returns -1 without scanning once count reaches BOARDS_MAX; otherwise returns the lowest index
   whose pdev is NULL. */
static int qvatab_next_free(void)
{
	int i;

	if (g_boardsman.count >= BOARDS_MAX)
		return -1;
	for (i = 0; i < BOARDS_MAX; i++)
		if (!g_boardsman.slots[i].pdev)
			return i;
	return -1;
}

static int qvatab_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	board_slot_t *slot;
	int idx;

	down(&g_boards_lock);
	/* The slot comes from next_free rather than a fresh scan; a negative value means the table is
	   full and the board is refused. */
	idx = g_boardsman.next_free;
	if (idx < 0 || idx >= BOARDS_MAX) {
		up(&g_boards_lock);
		printk(KERN_ERR
		       "%s: ERROR: driver limit is [%d] pci devices, you try to exceed it\n",
		       DEV_NAME, BOARDS_MAX);
		return -1;
	}

	slot = &g_boardsman.slots[idx];
	slot->index = idx;
	slot->pdev = pdev;
	slot->enabled = 0;
	g_boardsman.count++;
	g_boardsman.changed = 1;

	slot->pci_slot = PCI_SLOT(pdev->devfn);
	printk(KERN_INFO "%s:(0x%x:0x%x) board found in slot [%d]\n", DEV_NAME, pdev->vendor,
	       pdev->device, slot->pci_slot);
	slot->mem_addr = pci_resource_start(pdev, 0);

	if (pci_enable_device(pdev)) {
		printk(KERN_ERR "%s: ERROR: can`t enable PCI device, 0x%x:0x%x on slot %d. EXIT.\n",
		       DEV_NAME, pdev->vendor, pdev->device, slot->pci_slot);
		/* The slot is zeroed, so pdev is NULL again; next_free is left untouched and still points
		   at this slot for the next probe. */
		pci_undef(slot);
		memset(slot, 0, sizeof(*slot));
		g_boardsman.count--;
		up(&g_boards_lock);
		return -EIO;
	}
	slot->enabled = 1;

	slot->subsystem_id = 0;
	/* subsystem_id stays 0 if the read fails, which makes every chip kind 0. */
	pci_read_config_word(pdev, SUBSYS_ID_OFFSET, &slot->subsystem_id);
	slot->first_port = (u8)(slot->pci_slot * 8 - 16);

	printk(KERN_INFO "%s: id=%x at bus - 0x%02x func - 0x%x\n", DEV_NAME, pdev->device,
	       pdev->bus->number, PCI_FUNC(pdev->devfn));
	printk(KERN_INFO "%s: irq %d, subsystem id 0x%x, memory addr 0x%lx\n", DEV_NAME, pdev->irq,
	       slot->subsystem_id, (unsigned long)slot->mem_addr);
	/* The drvdata pointer lets remove find the slot without searching the table. */
	pci_set_drvdata(pdev, slot);

	/* Recomputed after count was raised, so filling the last free slot yields -1. */
	g_boardsman.next_free = qvatab_next_free();
	up(&g_boards_lock);
	return 0;
}

static void qvatab_remove(struct pci_dev *pdev)
{
	board_slot_t *slot = pci_get_drvdata(pdev);

	/* Without drvdata the device was never recorded in the table, so there is nothing to release. */
	if (!slot)
		return;
	down(&g_boards_lock);
	g_boardsman.count--;
	g_boardsman.changed = 1;
	/* unsigned: a full table's -1 gives way to the freed slot */
	if ((unsigned int)slot->index < (unsigned int)g_boardsman.next_free)
		g_boardsman.next_free = slot->index;
	pci_undef(slot);
	/* Zeroing clears pdev, which frees the slot for qvatab_next_free and hides it from the
	   readers. */
	memset(slot, 0, sizeof(*slot));
	pci_set_drvdata(pdev, NULL);
	up(&g_boards_lock);
}

static struct pci_driver qvatab_pci_driver = {
	.name = DEV_NAME,
	.id_table = qvatab_pci_tbl,
	.probe = qvatab_probe,
	.remove = qvatab_remove,
};

/* The n-th occupied slot, counting from slot 0; NULL when there is none. */
static board_slot_t *qvatab_nth_board(unsigned int n)
{
	int i;

	for (i = 0; i < BOARDS_MAX; i++) {
		if (!g_boardsman.slots[i].pdev)
			continue;
		/* n counts only occupied slots: with slots 0 and 2 taken, n = 1 returns slot 2. The
		   caller's index is therefore a position among present boards, not a table index. */
		if (n == 0)
			return &g_boardsman.slots[i];
		n--;
	}
	return NULL;
}

/* Fills one reply from a slot. The caller holds g_boards_lock, since this reads the slot and the
   shared changed flag. */
static void qvatab_fill_params(board_params_t *bp, const board_slot_t *slot)
{
	int j;

	bp->present = 1;
	bp->changed = g_boardsman.changed;
	bp->irq = slot->pdev->irq;
	for (j = 0; j < CHIPS_PER_BOARD; j++) {
		dev_params_t *d = &bp->devs[j];

		/* The kind of chip j is bits 2j and 2j+1 of subsystem_id. With 0x1B, chip 0 is 3, chip 1
		   is 2, chip 2 is 1 and chip 3 is 0. */
		d->type = (slot->subsystem_id >> (2 * j)) & 3;
		d->base_addr = slot->mem_addr + CHIP_ADDR_STEP * j;
		d->access_mode = QVAB_ACCESS_MODE;
		/* Each chip owns two consecutive ports counted from first_port: with first_port 8, chip 1
		   has even port 10 and odd port 11. */
		d->odd_port = (u8)(slot->first_port + 2 * j + 1);
		d->even_port = (u8)(slot->first_port + 2 * j);
	}
}

static int QVATAB_Ioctl(struct inode *inode, struct file *filp, unsigned int cmd, unsigned long arg)
{
	board_params_t bp;
	board_slot_t *slot;
	int count;

	switch (cmd) {
	case QVAB_GET_BOARDS_COUNT:
		down(&g_boards_lock);
		/* Reading the count and clearing changed happen under one hold of the lock; the copy to
		   user space runs after the lock is released. */
		count = g_boardsman.count;
		g_boardsman.changed = 0;
		up(&g_boards_lock);
		cond_resched();
		if (copy_to_user((void __user *)arg, &count, sizeof(count))) {
			printk(KERN_ERR "%s: ERROR : copy_to_user(...) failed\n", DEV_NAME);
			return -1;
		}
		return 0;

	case QVAB_GET_BOARD_PARAMS:
		cond_resched();
		/* The whole structure is read in because the caller places the wanted board's position in
		   bp.index. */
		if (copy_from_user(&bp, (const void __user *)arg, sizeof(bp))) {
			printk(KERN_ERR "%s: ERROR : copy_from_user(...) failed\n", DEV_NAME);
			return -1;
		}
		down(&g_boards_lock);
		slot = qvatab_nth_board(bp.index);
		if (slot)
			qvatab_fill_params(&bp, slot);
		else
			bp.present = 0;
		up(&g_boards_lock);
		cond_resched();
		if (copy_to_user((void __user *)arg, &bp, sizeof(bp))) {
			printk(KERN_ERR "%s: ERROR : copy_to_user(...) failed\n", DEV_NAME);
			return -1;
		}
		return 0;

	default:
		printk(KERN_WARNING "%s: Unknown IOCTL command [%d]\n", DEV_NAME, (int)cmd);
		return -1;
	}
}

/* Text generators: write the whole text into one page, return its length. */
static int proc_get_qvatab_channels(char *page)
{
	/* Indexed by the two-bit chip kind. Kind 0 has no name, and its chips produce no lines. */
	static const char *const kinds[4] = {NULL, "FXO", "VF", "FXS"};
	int len = 0;
	int i, j;

	down(&g_boards_lock);
	for (i = 0; i < BOARDS_MAX; i++) {
		const board_slot_t *slot = &g_boardsman.slots[i];

		if (!slot->pdev)
			continue;
		for (j = 0; j < CHIPS_PER_BOARD; j++) {
			unsigned int kind = (slot->subsystem_id >> (2 * j)) & 3;
			u8 even = (u8)(slot->first_port + 2 * j);

			if (!kinds[kind])
				continue;
			/* scnprintf returns only what it actually wrote, so len stays below PROC_PAGE_SIZE; if
			   the page fills, the text is cut short rather than run past the page. */
			len += scnprintf(page + len, PROC_PAGE_SIZE - len, "%02d:%s\n", even,
					 kinds[kind]);
			/* Two lines per chip, so chip 1 on a board with first_port 8 gives lines for ports 10
			   and 11. */
			len += scnprintf(page + len, PROC_PAGE_SIZE - len, "%02d:%s\n",
					 (u8)(even + 1), kinds[kind]);
		}
	}
	up(&g_boards_lock);
	return len;
}

static int proc_get_qvatab_major(char *page)
{
	return scnprintf(page, PROC_PAGE_SIZE, "%d\n", MAJOR(g_devno));
}

typedef int (*qvatab_gen_t)(char *page);

/* Read handler shared by both /proc files; data holds the generator that qvatab_proc_file stored. */
static int proc_read_qvatab(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	qvatab_gen_t gen = (qvatab_gen_t)data;
	int len;

	/* The whole text is rebuilt on every call, so a read split over several calls may see two
	   different states of the table. */
	len = gen(page);
	/* eof is set once the requested window reaches the end. With len 30, off 0 and count 1024, the
	   call sets eof and returns 30; a later call with off 30 returns 0. */
	if (off + count >= len)
		*eof = 1;
	if (off >= len)
		return 0;
	*start = page + off;
	len -= off;
	if (len > count)
		len = count;
	return len;
}

static void qvatab_proc_file(const char *name, qvatab_gen_t gen)
{
	struct proc_dir_entry *e = create_proc_entry(name, S_IFREG | S_IRUGO, g_proc_dir);

	/* a missing file is not worth failing the load for */
	if (!e)
		return;
	e->read_proc = proc_read_qvatab;
	e->data = (void *)gen;
	e->owner = THIS_MODULE;
}

int init_module(void)
{
	int err;

	memset(&g_boardsman, 0, sizeof(g_boardsman));
	g_boardsman.next_free = 0;
	/* The lock is ready before registration because pci_register_driver can call qvatab_probe for
	   boards already present. */
	init_MUTEX(&g_boards_lock);

	err = pci_register_driver(&qvatab_pci_driver);
	if (err < 0) {
		printk(KERN_ERR "%s: ERROR : Loading module ERROR: can`t register PCI driver!\n",
		       DEV_NAME);
		return err;
	}

	err = alloc_chrdev_region(&g_devno, 0, 1, DEV_NAME);
	if (err < 0) {
		printk(KERN_ERR "%s: ERROR : Could not allocate character device number. EXIT\n",
		       DEV_NAME);
		goto err_pci;
	}

	cdev_init(&g_cdev, &qvatab_fops);
	g_cdev.owner = THIS_MODULE;
	err = cdev_add(&g_cdev, g_devno, 1);
	if (err) {
		printk(KERN_ERR "%s: ERROR : cdev_add() fails. EXIT\n", DEV_NAME);
		goto err_region;
	}

	g_proc_dir = proc_mkdir("driver/qvatab", NULL);
	if (!g_proc_dir) {
		printk(KERN_ERR "%s: ERROR : can`t register PROC entries!\n", DEV_NAME);
		err = -1;
		goto err_cdev;
	}
	qvatab_proc_file("channels", proc_get_qvatab_channels);
	qvatab_proc_file("major", proc_get_qvatab_major);
	return 0;

/* The labels undo the setup steps in reverse order, each falling through to the ones below it. */
err_cdev:
	cdev_del(&g_cdev);
err_region:
	unregister_chrdev_region(g_devno, 1);
err_pci:
	pci_unregister_driver(&qvatab_pci_driver);
	return err;
}

void cleanup_module(void)
{
	/* Unregistering runs qvatab_remove for each bound board, so the devices are disabled before
	   the interfaces go away. */
	pci_unregister_driver(&qvatab_pci_driver);
	printk(KERN_INFO "%s: Removed.\n", DEV_NAME);
	/* Both files are removed before their directory. */
	remove_proc_entry("driver/qvatab/channels", NULL);
	remove_proc_entry("driver/qvatab/major", NULL);
	remove_proc_entry("driver/qvatab", NULL);
	cdev_del(&g_cdev);
	unregister_chrdev_region(g_devno, 1);
}

MODULE_DESCRIPTION("QVATAB driver");
MODULE_LICENSE("GPL");
