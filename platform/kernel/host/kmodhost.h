/* Module host: loads a kernel module into the stand-in kernel, attaches
 * simulated cards, runs commands against it, and unloads it.
 *
 *   kmodhost [-j JIFFIES] [-v] [-p PLUGIN]... [--card SPEC]...
 *            [--cards FILE] [-e COMMAND]... [-s SCRIPT|-] MODULE
 *
 * Cards are on the bus before the module loads; its init runs, then the
 * commands (-e in order, then the script), then its exit.  A command that
 * fails prints its error; the others still run, from a script file as from
 * standard input.  A card the module did not take is named on stderr with
 * the kernel log.  The exit status is 0 when the module loaded, every
 * command worked and the module left nothing behind.
 *
 * A card SPEC is a type and key=value words: "qvatab slot=2 subsys=0xc6",
 * "pci slot=3 vendor=0x55 device=0x95 subsys=4 irq=23 bar0=0x20030000:4096".
 * Keys: bus, slot, func, vendor, device, subvendor, subsys, class, irq,
 * bar0..bar5 (start:length).  Types with a behaviour of their own (device
 * models) are added with kmh_model_register, commands of their own (chip
 * events, say) with kmh_command_register; a plugin (-p, a shared object
 * linked against kx_kernel) does both from its constructors.
 *
 * Commands come from one table (kmodhost_lib.cpp), which also gives the
 * help text: `kmodhost --help`, or the command `help`.  PATH is under
 * /proc or /sys.  A "shdsl" card carries the SHDSL chip model (sim/sdfe4)
 * and the command "sdfe4" plays the chip's side.
 */
#ifndef KMODHOST_H
#define KMODHOST_H

#include <kx/kx.h>

#include <map>
#include <string>
#include <vector>

typedef std::map<std::string, std::string> kmh_args;
/* Fills `desc` (ids and BARs preset from the type) from the spec's keys,
 * may set desc->ops/ctx; 0, or -1 with a reason in *err. */
typedef int (*kmh_model_fn)(const kmh_args &args, kx_pci_desc *desc, std::string *err);

void kmh_model_register(const char *type, kmh_model_fn make);

/* A command word of a plugin: `words` split at blanks, `line` whole. */
typedef int (*kmh_command_fn)(const std::vector<std::string> &words, const std::string &line,
			      std::string *out);
/* `help` is its line in the help text: "WORD ARGS\twhat it does". */
void kmh_command_register(const char *word, kmh_command_fn fn, const char *help = nullptr);
/* The help text: the built-in commands, the plugins' and the card types. */
std::string kmh_help();
/* Adds the card of a spec line; 0 or -1 with *err. */
int kmh_card(const std::string &spec, std::string *err);
/* Runs one command; its output goes to *out.  0, or -1 with a reason. */
int kmh_command(const std::string &line, std::string *out);
int kmh_main(int argc, char **argv);

#endif
