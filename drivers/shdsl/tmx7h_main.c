/* lintra: module entry points, card probe and removal, channel defaults
 * and the link monitor. */
#include "tmx7h.h"

#include <linux/module.h>
#include <linux/init.h>
#include <linux/delay.h>
#include <linux/slab.h>
#include <linux/ioport.h>
#include <linux/interrupt.h>
#include <asm/io.h>

MODULE_DESCRIPTION("Driver for shdsl modules platform KX-40L. Version 1.0\n");
MODULE_VERSION("1.0");
MODULE_LICENSE("GPL");

static int card_number;

int debug_netcard = 40;
int debug_recv = 40;
int debug_mpi_cmd = 40;
int debug_fw = 40;
int debug_init = 40;
int debug_socrate_init = 40;
int debug_irq = 40;
int debug_rs_cmd = 40;
int debug_remove = 40;
int debug_error;

static struct pci_device_id tmx7_pci_tbl[] = {
	{.vendor = 0x0055, .device = 0x0095, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID},
	{
		0,
	}};
MODULE_DEVICE_TABLE(pci, tmx7_pci_tbl);

static int tmx7_probe_one(struct pci_dev *pdev, const struct pci_device_id *ent);
static void tmx7_remove_one(struct pci_dev *pdev);

struct pci_driver tmx7_driver = {
	.name = TMX7_DRV_NAME,
	.id_table = tmx7_pci_tbl,
	.probe = tmx7_probe_one,
	.remove = tmx7_remove_one,
};

void tmx7_now(struct timeval *tv)
{
	jiffies_to_timeval(jiffies, tv);
}

static u32 tv_jiffies(const struct timeval *tv)
{
	return (u32)tv->tv_sec * 1000u + (u32)tv->tv_usec / 1000u;
}

/* Whole seconds from `from` to `to` as the difference of their seconds,
 * counted on the tick counter so that a wrap of it (every 49.7 days) does
 * not turn an interval negative. */
s32 tmx7_secs_between(const struct timeval *from, const struct timeval *to)
{
	u32 f = tv_jiffies(from);

	return (s32)((f % 1000u + (u32)(tv_jiffies(to) - f)) / 1000u);
}

void def_conf(struct tmx7_card *card, int ch)
{
	struct tmx7_chan *c = &card->chan[ch];

	c->role = 0;
	c->tcpam = 6;
	c->rate = 15296;
	c->annex = 0;
	c->clkmode = 1;
	c->pbo_mode = 0;
	c->pbo_count = 0;
	c->crc16 = 0;
	c->fill = 0xFF;
	c->on_off = 1;
	card->mpair = 0;
}

#define INIT_TRACE(fmt, ...)                                                                    \
	do {                                                                                    \
		if (debug_init <= 0)                                                            \
			printk(KERN_NOTICE "lintra: %s " fmt, "tmx7_probe_one", ##__VA_ARGS__); \
	} while (0)

static void tmx7_card_setup(struct tmx7_card *card)
{
	struct mpi_ack ack;
	u32 w[9];
	int ch;

	for (ch = 0; ch < TMX7_NCHAN; ch++) {
		def_conf(card, ch);
		w[0] = 0;
		mpi_cmd(card, CMD_TC_FlowModify, w, 1, &ack);
		mdelay(10);
		w[0] = (u32)ch;
		w[1] = 1;
		w[2] = card->chan[ch].fill;
		w[3] = 1;
		w[4] = 0;
		w[5] = 0;
		w[6] = 0xFF03;
		w[7] = card->mpair;
		w[8] = 0;
		mpi_cmd(card, CMD_HDLC_TC_LinkModify, w, 9, &ack);
		mdelay(10);
		w[0] = (u32)ch;
		w[1] = 1;
		w[2] = 1;
		w[3] = 0;
		w[4] = 0;
		w[5] = 0;
		w[6] = 0;
		mpi_cmd(card, CMD_xMII_Modify, w, 7, &ack);
		mdelay(10);
	}
	for (ch = 0; ch < TMX7_NCHAN; ch++)
		configure_channel(card, ch);
}

static int tmx7_probe_one(struct pci_dev *pdev, const struct pci_device_id *ent)
{
	struct tmx7_card *card;
	unsigned long start, end;
	int rc;

	INIT_TRACE("New device (num = %i) \n", card_number);
	if (pci_enable_device(pdev))
		return -ENODEV;
	card = kzalloc(sizeof(*card), GFP_KERNEL);
	if (!card) {
		printk(KERN_NOTICE "%s: Cannot allocate kernel memory\n", TMX7_DRV_NAME);
		pci_disable_device(pdev);
		return -ENODEV;
	}
	pci_set_drvdata(pdev, card);
	card->number = card_number++;
	card->pdev = pdev;
	card->ack_wait = -1;
	init_MUTEX(&card->cmd_lock);
	init_waitqueue_head(&card->wait);
	spin_lock_init(&card->stat_lock);
	snprintf(card->name, sizeof(card->name), "tmx7card%i", card->number);

	start = pci_resource_start(pdev, 0);
	end = pci_resource_end(pdev, 0);
	if (end != start + TMX7_MEM_LEN - 1) {
		rc = -ENODEV;
		goto err_card;
	}
	/* A busy region is claimed once more; a range we do not hold is
	 * never released, it may belong to another driver. */
	if (!request_mem_region(start, TMX7_MEM_LEN, card->name) &&
	    !request_mem_region(start, TMX7_MEM_LEN, card->name)) {
		printk(KERN_NOTICE "%s: error requets mem region (%lx-%lx)\n", TMX7_DRV_NAME, start,
		       end);
		rc = -EBUSY;
		goto err_card;
	}
	card->base = ioremap_nocache(start, TMX7_MEM_LEN);
	if (!card->base) {
		rc = -ENODEV;
		goto err_region;
	}
	card->regs = card->base;

	switch (pdev->subsystem_device) {
	case 4:
		card->pwr_source = 0;
		break;
	case 5:
	case 0:
		card->pwr_source = 1;
		break;
	default:
		printk(KERN_NOTICE "%s: error hardware PCI Subsystem ID for module\n",
		       TMX7_DRV_NAME);
		rc = -ENODEV;
		goto err_map;
	}
	card->nchan = TMX7_NCHAN;

	rc = tmx7_socrate_init(card);
	if (rc) {
		printk(KERN_NOTICE "lintra: %s socrate init faild \n", "tmx7_init_card");
		goto err_map;
	}
	INIT_TRACE("init card OK \n");

	rc = tmx7_net_init(card);
	if (rc) {
		if (debug_error <= 0)
			printk(KERN_NOTICE "lintra: %s net_init Error! \n", "tmx7_probe_one");
		free_irq(pdev->irq, card);
		iounmap(card->base);
		release_mem_region(start, TMX7_MEM_LEN);
		pci_disable_device(pdev);
		pci_set_drvdata(pdev, NULL);
		kfree(card);
		return rc;
	}
	INIT_TRACE("net_init OK \n");

	if (!card->init_complete && !wait_event_timeout(card->wait, card->init_complete, 50000) &&
	    !card->init_complete)
		printk(KERN_NOTICE "to fast!!!!!\n");

	tmx7_card_setup(card);
	INIT_TRACE("Configure - OK\n \n");
	schedule_delayed_work(&card->work, TMX7_MON_PERIOD);
	return 0;

err_map:
	iounmap(card->base);
err_region:
	release_mem_region(start, TMX7_MEM_LEN);
err_card:
	if (debug_error <= 0)
		printk(KERN_NOTICE "lintra: %s init card faild \n", "tmx7_probe_one");
	pci_disable_device(pdev);
	pci_set_drvdata(pdev, NULL);
	kfree(card);
	return rc;
}

#define REMOVE_TRACE(fmt, ...)                                                                    \
	do {                                                                                      \
		if (debug_remove <= 0)                                                            \
			printk(KERN_NOTICE "lintra: %s " fmt, "tmx7_card_remove", ##__VA_ARGS__); \
	} while (0)

void tmx7_card_remove(struct tmx7_card *card)
{
	struct pci_dev *pdev = card->pdev;
	int ch;

	/* Nothing may still use the card when the interfaces and the card
	 * go: no new monitor pass, a running one ends; the control files
	 * touch the card no more and those in flight end (the interrupt still
	 * brings their acknowledgements); then the interrupt goes. */
	card->stopping = 1;
	tmx7_sysfs_stop(card);
	cancel_delayed_work(&card->work);
	flush_scheduled_work();
	REMOVE_TRACE("cancel_delayed_work: OK\n \n");
	tmx7_sysfs_quiesce(card);
	REMOVE_TRACE("device_remove_file: OK\n \n");

	REMOVE_TRACE("IRQ %i \n", pdev->irq);
	free_irq(pdev->irq, card);

	for (ch = 0; ch < card->nchan && ch < TMX7_NCHAN; ch++) {
		struct net_device *ndev = card->ndev[ch];

		if (!ndev)
			continue;
		tmx7_sysfs_remove(ndev);
		sysfs_remove_link(&tmx7_driver.driver.kobj, ndev->name);
		unregister_netdev(ndev);
		free_netdev(ndev);
		card->ndev[ch] = NULL;
	}

	release_mem_region(pci_resource_start(pdev, 0), TMX7_MEM_LEN);
	REMOVE_TRACE("release_mem_region: OK\n \n");
	if (card->base)
		iounmap(card->base);
	REMOVE_TRACE("iounmap: OK\n \n");
	REMOVE_TRACE("module removed\n \n");
	pci_disable_device(pdev);
	pci_set_drvdata(pdev, NULL);
	kfree(card);
}

static void tmx7_remove_one(struct pci_dev *pdev)
{
	struct tmx7_card *card = pci_get_drvdata(pdev);

	if (card)
		tmx7_card_remove(card);
}

/* ---- link monitor ---- */

/* Closes the running up period (state 11 or 0) and clears the stamp;
 * a reset of the statistics may run at the same time. */
static void monitor_end_period(struct tmx7_card *card, struct tmx7_chan *c)
{
	struct timeval now;
	int down = c->link_state == LINK_UP || c->link_state == 0;

	tmx7_now(&now);
	spin_lock(&card->stat_lock);
	/* no stamped period (a link that never came up): nothing to add */
	if (down && (c->up_since.tv_sec || c->up_since.tv_usec))
		c->total_uptime += (u32)tmx7_secs_between(&c->up_since, &now);
	c->up_since.tv_sec = 0;
	c->up_since.tv_usec = 0;
	spin_unlock(&card->stat_lock);
	if (down)
		printk(KERN_NOTICE "DSLAM %s: link is DOWN\n", c->name);
}

void monitor_links_state(void *data)
{
	struct tmx7_card *card = data;
	struct mpi_ack ack;
	struct timeval now;
	u32 w[3];
	int ch;

	for (ch = 0; ch < card->nchan && ch < TMX7_NCHAN; ch++) {
		struct tmx7_chan *c = &card->chan[ch];

		if (c->apply) {
			/* cleared before acting: a request written while the
			 * channel is configured is carried out on the next pass */
			c->apply = 0;
			monitor_end_period(card, c);
			if (card->mpair == 0 || !is_chan_in_mpair(card, ch)) {
				if (configure_channel(card, ch) == -1)
					printk(KERN_NOTICE "Error: configure_channel %i\n", ch);
			} else if (c->role == 0) {
				mpair_slave(card);
			} else if (c->role == 1) {
				mpair_master(card);
			}
		}
		if (c->link_state == 3) {
			int leader = ch == 0 || (ch == 2 && card->mpair == 0x1000100);

			if (card->mpair == 0 || leader) {
				w[0] = (u32)ch;
				w[1] = 1;
				w[2] = 1;
				mpi_cmd(card, CMD_LinkControl, w, 3, &ack);
			}
			load_cfg(card, ch);
			tmx7_now(&now);
			spin_lock(&card->stat_lock);
			c->up_since = now;
			spin_unlock(&card->stat_lock);
		} else if (c->link_state == LINK_UP) {
			led_on(card, ch);
		}
	}
	if (!card->stopping)
		schedule_delayed_work(&card->work, TMX7_MON_PERIOD);
}

static int __init tmx7_init(void)
{
	printk(KERN_NOTICE "Load lintra driver\n");
	/* a driver that is not registered probes nothing: say so */
	return pci_register_driver(&tmx7_driver);
}

static void __exit tmx7_exit(void)
{
	printk(KERN_NOTICE "Unload lintra driver\n");
	pci_unregister_driver(&tmx7_driver);
}

module_init(tmx7_init);
module_exit(tmx7_exit);
