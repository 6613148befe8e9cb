/* Interrupt lines.  A line runs every handler registered on it; while any
 * handler runs, or interrupts are masked, or the line is disabled, a new
 * request is held and delivered afterwards, so no handler is re-entered. */
#include "kx_internal.h"

#include <linux/interrupt.h>
#include <asm/ptrace.h>

// Keeps one record per interrupt line number, created on first use, holding the actions that
// request_irq registered and their owning modules. kx_irq_trigger marks a line pending, and
// kx_irq_deliver runs its actions in order with g_hardirq raised and each owner current. It
// rescans until no line can be delivered, then runs due timers. enable_irq also calls
// kx_irq_deliver, so a trigger held while the line was disabled fires then. Each action is also
// recorded as an "irq" resource keyed by line number and dev_id.
struct kx_irq_action {
	irqreturn_t (*handler)(int, void *, struct pt_regs *);
	unsigned long flags;
	std::string name;
	void *dev_id;
	kx_mod *owner;
};

struct kx_irq_line {
	std::vector<std::unique_ptr<kx_irq_action>> actions;
	// Set by a trigger, so several triggers before delivery merge into one run.
	int pending = 0;
	// Nests, so each disable_irq needs its own enable_irq before the line delivers again.
	int disable_depth = 0;
	bool running = false;
	unsigned long count = 0;
	// Runs where no handler returned nonzero, plus triggers on a line with no actions.
	unsigned long unhandled = 0;
};

static std::map<unsigned, kx_irq_line> g_lines;
static struct pt_regs g_regs;
static const unsigned kx_nr_irqs = 256;

void kx_irq_deliver()
{
	// Nothing is delivered while interrupts are masked or from inside a handler. The held request
	// goes out at the next call from an allowed context.
	if (g_irq_off || g_hardirq)
		return;
	bool again = true;
	while (again) {
		again = false;
		for (auto &entry : g_lines) {
			kx_irq_line &line = entry.second;
			if (!line.pending || line.disable_depth || line.running)
				continue;
			line.pending = 0;
			line.running = true;
			line.count++;
			g_hardirq++;
			int handled = 0;
			for (size_t i = 0; i < line.actions.size(); i++) {
				kx_irq_action *a = line.actions[i].get();
				kx_mod_guard g(a->owner);
				handled |= a->handler((int)entry.first, a->dev_id, &g_regs);
			}
			g_hardirq--;
			line.running = false;
			if (!handled)
				line.unhandled++;
			// Masking left behind by a handler is reported and cleared so it does not block later
			// delivery.
			if (g_irq_off) {
				kx_report("BUG: irq %u handler returned with interrupts masked",
					  entry.first);
				g_irq_off = 0;
			}
			again = true;
			// The scan restarts from the lowest line after each run, because a handler may have
			// triggered or enabled lines.
			break;
		}
	}
	kx_run_due_timers();
}

void kx_irq_reset()
{
	g_lines.clear();
}

void kx_irq_purge(kx_mod *m)
{
	for (auto &entry : g_lines) {
		auto &acts = entry.second.actions;
		for (size_t i = 0; i < acts.size();) {
			if (acts[i]->owner == m) {
				kx_res_del("irq", entry.first, (uintptr_t)acts[i]->dev_id);
				acts.erase(acts.begin() + (long)i);
			} else {
				i++;
			}
		}
	}
}

extern "C" {

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void *, struct pt_regs *),
		unsigned long flags, const char *devname, void *dev_id)
{
	/* it allocates its action with GFP_KERNEL */
	kx_might_sleep("request_irq");
	if (irq >= kx_nr_irqs || !handler)
		return -EINVAL;
	if ((flags & SA_SHIRQ) && !dev_id)
		return -EINVAL;
	if (kx_should_fail(KX_FAIL_IRQ))
		return -EBUSY;
	kx_irq_line &line = g_lines[irq];
	for (auto &a : line.actions) {
		// Sharing needs SA_SHIRQ on both the existing action and the new request, and a dev_id
		// that is not already on the line.
		if (!(a->flags & flags & SA_SHIRQ))
			return -EBUSY;
		if (a->dev_id == dev_id)
			return -EBUSY;
	}
	auto a = std::make_unique<kx_irq_action>();
	a->handler = handler;
	a->flags = flags;
	a->name = devname ? devname : "";
	a->dev_id = dev_id;
	a->owner = g_cur_mod;
	line.actions.push_back(std::move(a));
	char desc[96];
	snprintf(desc, sizeof(desc), "irq %u (%s)", irq, devname ? devname : "");
	kx_res_add("irq", irq, (uintptr_t)dev_id, desc);
	return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
	auto it = g_lines.find(irq);
	if (it != g_lines.end()) {
		auto &acts = it->second.actions;
		for (size_t i = 0; i < acts.size(); i++) {
			if (acts[i]->dev_id == dev_id) {
				acts.erase(acts.begin() + (long)i);
				kx_res_del("irq", irq, (uintptr_t)dev_id);
				return;
			}
		}
	}
	// An unmatched free is both logged as the kernel would log it and counted as a BUG.
	printk(KERN_ERR "Trying to free free IRQ%d\n", irq);
	kx_report("BUG: free_irq(%u, %p) without a matching request_irq", irq, dev_id);
}

void disable_irq(unsigned int irq)
{
	g_lines[irq].disable_depth++;
}

void disable_irq_nosync(unsigned int irq)
{
	disable_irq(irq);
}

void enable_irq(unsigned int irq)
{
	kx_irq_line &line = g_lines[irq];
	if (line.disable_depth == 0) {
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		kx_report("BUG: unbalanced enable_irq(%u)", irq);
		return;
	}
	line.disable_depth--;
	kx_irq_deliver();
}

void synchronize_irq(unsigned int irq)
{
	(void)irq;
}

} /* extern "C" */

void kx_irq_trigger(unsigned irq)
{
	kx_call c("irq");
	if (irq >= kx_nr_irqs)
		return;
	kx_irq_line &line = g_lines[irq];
	// A trigger on a line with no actions only counts as unhandled.
	if (line.actions.empty()) {
		line.unhandled++;
		return;
	}
	line.pending = 1;
	kx_irq_deliver();
}

int kx_irq_handler_count(unsigned irq)
{
	kx_call c("irq");
	auto it = g_lines.find(irq);
	return it == g_lines.end() ? 0 : (int)it->second.actions.size();
}

unsigned long kx_irq_count(unsigned irq)
{
	kx_call c("irq");
	auto it = g_lines.find(irq);
	return it == g_lines.end() ? 0 : it->second.count;
}
