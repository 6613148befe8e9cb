/* Network interfaces: one per line channel, named by PCI slot and
 * channel.  They carry no traffic through the host (the line data leaves
 * the chip by its xMII port); they name the channel and hold its
 * control files. */
#include "tmx7h.h"

#include <linux/etherdevice.h>
#include <linux/skbuff.h>
#include <linux/sysfs.h>

/* Nothing goes to the line from here: a frame handed to an interface
 * that an administrator brought up is dropped. */
static int tmx7_xmit(struct sk_buff *skb, struct net_device *ndev)
{
	dev_kfree_skb(skb);
	return 0;
}

void tmx7_dsl_init(struct net_device *ndev)
{
	if (debug_netcard <= 0)
		printk(KERN_NOTICE "lintra: %s  \n", "tmx7_dsl_init");
	ether_setup(ndev);
	ndev->init = NULL;
	ndev->hard_start_xmit = tmx7_xmit;
}

static void tmx7_if_name(struct tmx7_card *card, int ch, char *name, size_t size)
{
	int slot = PCI_SLOT(card->pdev->devfn);

	if (slot >= 2 && slot <= 5)
		snprintf(name, size, "dsl%d%i", slot - 2, ch);
	else
		snprintf(name, size, "dsls%02d%i", slot, ch);
}

static void tmx7_net_undo(struct tmx7_card *card, int ch)
{
	struct net_device *ndev = card->ndev[ch];

	if (!ndev)
		return;
	sysfs_remove_link(&tmx7_driver.driver.kobj, ndev->name);
	tmx7_sysfs_remove(ndev);
	unregister_netdev(ndev);
	free_netdev(ndev);
	card->ndev[ch] = NULL;
}

int tmx7_net_init(struct tmx7_card *card)
{
	char name[IFNAMSIZ];
	int ch, rc;

	for (ch = 0; ch < card->nchan && ch < TMX7_NCHAN; ch++) {
		struct net_device *ndev;
		struct tmx7_priv *p;

		tmx7_if_name(card, ch, name, sizeof(name));
		ndev = alloc_netdev(sizeof(struct tmx7_priv), name, tmx7_dsl_init);
		if (!ndev) {
			printk(KERN_NOTICE "error while alloc_netdev #%i\n", ch);
			goto fail;
		}
		if (debug_netcard <= 0)
			printk(KERN_NOTICE "lintra: %s alloc_netdev - %s \n", "tmx7_net_init",
			       name);
		p = netdev_priv(ndev);
		memset(p, 0, sizeof(*p));
		p->ch = ch;
		p->dev = &card->pdev->dev;
		p->chan = &card->chan[ch];
		p->card = card;
		p->regs = card->regs;
		tmx7_now(&card->chan[ch].stat_start);

		rc = register_netdev(ndev);
		if (rc) {
			printk(KERN_NOTICE "tmx7lan: error(%d) while register device %s\n", rc,
			       name);
			free_netdev(ndev);
			goto fail;
		}
		if (debug_netcard <= 0)
			printk(KERN_NOTICE "lintra: %s success \n", "tmx7_net_init");
		card->ndev[ch] = ndev;
		if (tmx7_sysfs_register(ndev)) {
			printk(KERN_ERR "%s: unable to create sysfs entires\n", ndev->name);
			unregister_netdev(ndev);
			free_netdev(ndev);
			card->ndev[ch] = NULL;
			goto fail;
		}
		sysfs_create_link(&tmx7_driver.driver.kobj, &card->pdev->dev.kobj, ndev->name);
		if (debug_netcard <= 0)
			printk(KERN_NOTICE "lintra: %s kx40_sysfs_register - success \n",
			       "tmx7_net_init");
		strlcpy(card->chan[ch].name, ndev->name, sizeof(card->chan[ch].name));
	}
	return 0;

fail:
	if (debug_error <= 0)
		printk(KERN_NOTICE "lintra: %s Error, if_pocessed = %d \n", "tmx7_net_init", ch);
	/* The files of the interfaces made so far may be open (udev reacts to
	 * each new one): as in the removal, they keep off the card and those
	 * in flight end, the interrupt still live, before the interfaces go
	 * and the probe frees the card. */
	tmx7_sysfs_stop(card);
	tmx7_sysfs_quiesce(card);
	while (--ch >= 0)
		tmx7_net_undo(card, ch);
	return -ENODEV;
}
