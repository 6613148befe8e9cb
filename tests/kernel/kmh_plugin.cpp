// A module host plugin for the tests: a card type with a register file and
// a command that raises its interrupt.
#include <kmodhost.h>

#include <cstring>

namespace {

uint8_t g_regs[16];

uint32_t regs_read(void *, int, uint32_t off, int)
{
	return g_regs[off & 15];
}

void regs_write(void *, int, uint32_t off, uint32_t val, int)
{
	g_regs[off & 15] = (uint8_t)val;
}

const kx_pci_model_ops ops = {regs_read, regs_write, nullptr};

int make_regs(const kmh_args &args, kx_pci_desc *d, std::string *err)
{
	auto it = args.find("fill");
	if (it != args.end()) {
		if (it->second.size() != 1) {
			*err = "fill= takes one character";
			return -1;
		}
		memset(g_regs, it->second[0], sizeof g_regs);
	}
	d->vendor = 0x1234;
	d->device = 0x0001;
	d->ops = &ops;
	return 0;
}

int cmd_pulse(const std::vector<std::string> &w, const std::string &, std::string *out)
{
	if (w.size() != 2) {
		*out = "pulse: IRQ\n";
		return -1;
	}
	kx_irq_trigger((unsigned)std::stoul(w[1]));
	*out = "pulsed\n";
	return 0;
}

struct reg {
	reg()
	{
		kmh_model_register("regs", make_regs);
		kmh_command_register("pulse", cmd_pulse);
	}
} g_reg;

} // namespace
