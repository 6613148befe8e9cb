/* A PCI driver for the stand-in's overlap tests, correct as a 2.6.16
 * driver must be: a card with a register window, a shared interrupt, a net
 * device with a file and a file on the PCI device itself, and a node and
 * a /proc file of the module.  Its init, exit, probe, removal and every
 * user entry sleep KXT_STEP ms, so that an operation of another task falls
 * into them.  Whatever the stand-in reports against it is the stand-in's
 * own fault.  Its names are the module's: a second copy drives the same
 * cards.  The leaky variant keeps its mapping at removal and drives the
 * SHDSL card model instead. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/pci.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/etherdevice.h>
#include <linux/device.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/proc_fs.h>
#include <asm/io.h>

#define KXT_STEP 100

struct kxt_card {
	struct pci_dev *pdev;
	void __iomem *regs;
	struct net_device *ndev;
};

/* what the net device's file shows lives in the net device */
struct kxt_net {
	int slot;
	u32 id;
};

static int g_cards;
static dev_t g_devno;
static struct cdev g_cdev;

static const struct pci_device_id kxt_ids[] = {
#ifdef KXT_LEAK_MAP
	{0x0055, 0x0095, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
#else
	{0x7777, 0x0002, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
#endif
	{
		0,
	}};

static irqreturn_t kxt_irq(int irq, void *dev, struct pt_regs *regs)
{
	return IRQ_NONE;
}

/* what the PCI device's file shows lives in the pci_dev */
static ssize_t kxt_show_where(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pci_dev *pdev = to_pci_dev(dev);

	/* it asks the card thrice */
	msleep(3 * KXT_STEP);
	return scnprintf(buf, 4096, "%s irq %u\n", pci_name(pdev), pdev->irq);
}
static DEVICE_ATTR(kxt_where, 0444, kxt_show_where, NULL);

static ssize_t kxt_show_id(struct class_device *cd, char *buf)
{
	struct kxt_net *n = netdev_priv(to_net_dev(cd));

	msleep(KXT_STEP);
	return scnprintf(buf, 4096, "slot %d id %x\n", n->slot, n->id);
}
static CLASS_DEVICE_ATTR(kxt_id, 0444, kxt_show_id, NULL);

static int kxt_probe(struct pci_dev *pdev, const struct pci_device_id *id)
{
	struct kxt_card *card;
	struct kxt_net *n;
	int err;

	card = kzalloc(sizeof(*card), GFP_KERNEL);
	if (!card)
		return -ENOMEM;
	card->pdev = pdev;
	err = pci_enable_device(pdev);
	if (err)
		goto err_card;
	err = pci_request_regions(pdev, KBUILD_MODNAME);
	if (err)
		goto err_enable;
	err = -ENOMEM;
	card->regs = ioremap_nocache(pci_resource_start(pdev, 0), pci_resource_len(pdev, 0));
	if (!card->regs)
		goto err_regions;
	/* the card answers slowly */
	msleep(KXT_STEP);
	card->ndev = alloc_netdev(sizeof(struct kxt_net), "kxc%d", ether_setup);
	if (!card->ndev)
		goto err_map;
	n = netdev_priv(card->ndev);
	n->slot = PCI_SLOT(pdev->devfn);
	n->id = readl(card->regs);
	SET_NETDEV_DEV(card->ndev, &pdev->dev);
	err = register_netdev(card->ndev);
	if (err)
		goto err_netdev;
	err = class_device_create_file(&card->ndev->class_dev, &class_device_attr_kxt_id);
	if (err)
		goto err_register;
	err = device_create_file(&pdev->dev, &dev_attr_kxt_where);
	if (err)
		goto err_id;
	err = request_irq(pdev->irq, kxt_irq, SA_SHIRQ, KBUILD_MODNAME, card);
	if (err)
		goto err_where;
	pci_set_drvdata(pdev, card);
	g_cards++;
	return 0;

err_where:
	device_remove_file(&pdev->dev, &dev_attr_kxt_where);
err_id:
	class_device_remove_file(&card->ndev->class_dev, &class_device_attr_kxt_id);
err_register:
	unregister_netdev(card->ndev);
err_netdev:
	free_netdev(card->ndev);
err_map:
	iounmap(card->regs);
err_regions:
	pci_release_regions(pdev);
err_enable:
	pci_disable_device(pdev);
err_card:
	kfree(card);
	return err;
}

static void kxt_remove(struct pci_dev *pdev)
{
	struct kxt_card *card = pci_get_drvdata(pdev);

	free_irq(pdev->irq, card);
	device_remove_file(&pdev->dev, &dev_attr_kxt_where);
	class_device_remove_file(&card->ndev->class_dev, &class_device_attr_kxt_id);
	unregister_netdev(card->ndev);
	free_netdev(card->ndev);
	/* the card takes its time to go quiet */
	msleep(KXT_STEP);
#ifndef KXT_LEAK_MAP
	iounmap(card->regs);
#endif
	pci_release_regions(pdev);
	pci_disable_device(pdev);
	pci_set_drvdata(pdev, NULL);
	g_cards--;
	kfree(card);
}

static struct pci_driver kxt_driver = {
	.name = KBUILD_MODNAME,
	.id_table = kxt_ids,
	.probe = kxt_probe,
	.remove = kxt_remove,
};

static int kxt_open(struct inode *inode, struct file *filp)
{
	msleep(KXT_STEP);
	return 0;
}

static int kxt_release(struct inode *inode, struct file *filp)
{
	return 0;
}

static const struct file_operations kxt_fops = {
	.owner = THIS_MODULE,
	.open = kxt_open,
	.release = kxt_release,
};

static int kxt_read_proc(char *page, char **start, off_t off, int count, int *eof, void *data)
{
	msleep(KXT_STEP);
	*eof = 1;
	return off ? 0 : scnprintf(page, count, "cards %d\n", g_cards);
}

static int __init kxt_init(void)
{
	struct proc_dir_entry *e;
	int err;

	/* a slow start */
	msleep(KXT_STEP);
	err = pci_register_driver(&kxt_driver);
	if (err)
		return err;
	err = alloc_chrdev_region(&g_devno, 0, 1, KBUILD_MODNAME);
	if (err)
		goto err_pci;
	cdev_init(&g_cdev, &kxt_fops);
	g_cdev.owner = THIS_MODULE;
	err = cdev_add(&g_cdev, g_devno, 1);
	if (err)
		goto err_region;
	err = -ENOMEM;
	e = create_proc_read_entry(KBUILD_MODNAME, 0444, NULL, kxt_read_proc, NULL);
	if (!e)
		goto err_cdev;
	e->owner = THIS_MODULE;
	return 0;

err_cdev:
	cdev_del(&g_cdev);
err_region:
	unregister_chrdev_region(g_devno, 1);
err_pci:
	pci_unregister_driver(&kxt_driver);
	return err;
}

static void __exit kxt_exit(void)
{
	pci_unregister_driver(&kxt_driver);
	/* the rest takes its time: what comes meanwhile finds the module going */
	msleep(KXT_STEP);
	remove_proc_entry(KBUILD_MODNAME, NULL);
	cdev_del(&g_cdev);
	unregister_chrdev_region(g_devno, 1);
}

module_init(kxt_init);
module_exit(kxt_exit);

MODULE_DESCRIPTION("stand-in overlap test driver");
MODULE_LICENSE("GPL");
