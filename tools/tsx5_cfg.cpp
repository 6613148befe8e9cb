/* tsx5_cfg: shows or sets hardware flow control and modem control signals
 * forwarding of one serial card port, through the card driver's requests.
 * All output goes to standard output; the exit status is 1 after an ERROR
 * line, so that scripts need not parse the output, and 0 otherwise. */
#include "serial.h"
#include "stdfd.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

/* -f and -s: not given, or the setting to make (0 or 1). */
#define NOT_GIVEN (-1)

static const struct option long_options[] = {
	{"hw-fctrl", required_argument, NULL, 'f'},
	{"sig-fwd", required_argument, NULL, 's'},
	{"node", required_argument, NULL, 'n'},
	{NULL, 0, NULL, 0},
};

/* Opens the node and reads its settings; the descriptor stays open until
 * the program ends.  Returns it, or -1 after printing the ERROR line. */
static int node_read(const char *path, struct node_settings *ns)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0) {
		printf("ERROR: cannot open node %s\n", path);
		return -1;
	}
	ns->marker = NODE_SETTINGS_MARKER;
	if (serial_node_ioctl(fd, NODE_GET_SETTINGS, ns) < 0) {
		printf("ERROR: cannot retreive settings for %s", path);
		return -1;
	}
	return fd;
}

/* Both return 0, or -1 after an ERROR line. */
static int show_node(const char *path)
{
	struct node_settings ns = {0, 0};
	if (node_read(path, &ns) < 0)
		return -1;
	printf("%s:\n", path);
	printf("Hardware Flow Control: %s\n",
	       (ns.flags & NODE_FLAG_HW_FCTRL) ? "enabled" : "disabled");
	printf("Modem Control Signals Forwarding: %s\n",
	       (ns.flags & NODE_FLAG_SIG_FWD) ? "enabled" : "disabled");
	return 0;
}

static int setup_node(const char *path, int flow, int forwarding)
{
	struct node_settings ns = {0, 0};
	int fd = node_read(path, &ns);
	if (fd < 0)
		return -1;
	if (flow != NOT_GIVEN)
		ns.flags = (uint16_t)(flow ? (ns.flags | NODE_FLAG_HW_FCTRL)
					   : (ns.flags & ~NODE_FLAG_HW_FCTRL));
	if (forwarding != NOT_GIVEN)
		ns.flags = (uint16_t)(forwarding ? (ns.flags | NODE_FLAG_SIG_FWD)
						 : (ns.flags & ~NODE_FLAG_SIG_FWD));
	ns.marker = NODE_SETTINGS_MARKER;
	if (serial_node_ioctl(fd, NODE_SET_SETTINGS, &ns) < 0) {
		printf("ERROR: cannot setup %s", path);
		return -1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (stdfd_fill("tsx5_cfg"))
		return 1;
	int flow = NOT_GIVEN;
	int forwarding = NOT_GIVEN;
	const char *node = NULL;
	int c;

	/* The option parser's own messages go with the rest, to standard output. */
	fflush(stdout);
	dup2(STDOUT_FILENO, STDERR_FILENO);

	while ((c = getopt_long(argc, argv, "f:s:n:", long_options, NULL)) != -1) {
		switch (c) {
		case 'f':
			flow = strtoul(optarg, NULL, 0) != 0;
			break;
		case 's':
			forwarding = strtoul(optarg, NULL, 0) != 0;
			break;
		case 'n':
			node = optarg;
			break;
		default:
			break;
		}
	}

	int rc;
	if (!node) {
		printf("ERROR: no node name\n");
		rc = -1;
	} else if (flow == NOT_GIVEN && forwarding == NOT_GIVEN) {
		rc = show_node(node);
	} else {
		rc = setup_node(node, flow, forwarding);
	}
	fflush(stdout);
	return rc < 0 ? 1 : 0;
}
