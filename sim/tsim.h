/* Telephony simulator: one simulated router's boards, chips and ports.
 * Shared records of the simulator's units (main loop and nodes, request
 * handling, control interface, voice packets). */
#ifndef KX_TSIM_H
#define KX_TSIM_H

#include <stdint.h>
#include <sys/types.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "qvatab.h"
#include "tapi.h"

#define TSIM_MAX_BOARDS QVAB_MAX_BOARDS
#define TSIM_LOG_MAX 200000 /* request log entries kept */
#define TSIM_DIAL_MAX 1024  /* dial records kept per port */
#define TSIM_VOICE_MS 20    /* voice packet interval */
#define TSIM_VOICE_PHASES 8 /* groups of ports sending at distinct moments */

struct tsim_board {
	int slot;        /* PCI slot: first port = slot * 8 - 16 */
	unsigned subsys; /* two bits of chip kind per position */
	unsigned irq;
	unsigned mem; /* PCI base address 0 */
};

struct tsim_dial {
	uint64_t t_ms; /* ms since the simulator started */
	std::string digits;
	tapi_fxo_dial_cfg_t cfg; /* configuration in force */
};

#define TSIM_SEQ_WINDOW 1024    /* sequence numbers remembered per source */
#define TSIM_DELAYS_MAX 1000000 /* delay samples kept per port */

struct tsim_voice_src {
	uint32_t last_seq;
	uint64_t seen[TSIM_SEQ_WINDOW / 64]; /* bit (seq % window): arrived */
};

struct tsim_port {
	int port; /* port number (may be beyond 31) */
	int chip; /* chip number from 1 */
	int chan; /* chip channel 1 (odd port) or 2 (even port) */
	int kind; /* QVAB_DEV_* of the chip */
	int node; /* index of the channel node */

	/* line */
	int feed; /* driver line feed value, -1 never set */
	int ring;
	int tone;       /* 0 none, 1 dial, 2 busy, 3 ringback, 4 local index */
	int tone_local; /* last local tone index */
	int tone_net;   /* last network tone index, -1 none */
	int hook;       /* FXO hook set by the library, -1 never set */
	int handset;    /* injected: 1 off-hook */
	bool dial_cfg_set;
	tapi_fxo_dial_cfg_t dial_cfg;
	std::string dialled;
	std::vector<tsim_dial> dials;

	/* media */
	bool pt_set, rtp_set, enc_set, dec_set, gain_set, jb_set, wlec_set;
	tapi_rtp_pt_cfg_t pt;
	tapi_rtp_cfg_t rtp;
	tapi_enc_cfg_t enc;
	tapi_dec_cfg_t dec;
	tapi_gain_t gain;
	tapi_jb_cfg_t jb;
	tapi_wlec_cfg_t wlec;
	int vad, hpf, enc_type, hold; /* -1 never set */
	bool enc_run, dec_run;
	int coder_starts; /* times both coder halves came up */

	/* statistics the driver reports */
	tapi_jb_stat_t jbs;
	tapi_rtcp_stat_t rtcps;

	/* bring-up */
	bool ch_init;
	uint32_t pram_size, dram_size, cram_size;
	std::string pram_file, dram_file, cram_file;
	int bbd_count;
	uint32_t bbd_size;
	std::string bbd_file;
	bool line_type_set, map_set, cadence_set;
	tapi_line_type_t line_type;
	tapi_map_data_t map;
	uint32_t sig_mask;
	tapi_ring_cadence_t cadence;
	int osi;

	/* voice packets */
	bool voice_on;
	uint32_t tx_seq;
	uint32_t tx_ts;
	uint32_t ssrc;
	uint64_t tx, tx_drop;
	uint64_t rx, rx_ok, rx_bad, rx_foreign, rx_order, rx_lost, rx_dup;
	std::map<uint32_t, tsim_voice_src> srcs;
	std::vector<uint32_t> delays; /* one-way delay of each good packet, ns */

	/* call timing (monotonic clock, us; 0 never) */
	uint64_t offhook_us;  /* last off-hook injected */
	uint64_t coder_up_us; /* last time both coder halves came up */
};

struct tsim_chip {
	int num;     /* from 1 */
	int board;   /* driver index */
	int pos;     /* position 0..3 */
	int kind;    /* QVAB_DEV_* */
	int port[2]; /* port index (into ports) of chip channel 1, 2 */
	int node;    /* index of the chip node */
	std::deque<tapi_event_t> queue;
	int efd; /* readable while queue is non-empty */
	bool efd_set;
	int32_t lasterr;
	int resets;
	bool basic_set;
	vin_basicdev_t basic;
	bool gpio_reserved;
	uint16_t gpio_lines;
	bool gpio_cfg_set, gpio_val_set;
	uint16_t gpio_dir, gpio_dir_mask;
	uint16_t gpio_val, gpio_val_mask;
	int gpio_reserves, gpio_releases;
};

enum tsim_conn_role {
	TSIM_CONN_NEW = 0,   /* waiting for the hello */
	TSIM_CONN_OPEN,      /* board or chip node: requests */
	TSIM_CONN_CONTROL,   /* a forked child's private request path */
	TSIM_CONN_CHAN_DATA, /* channel node: voice packets */
	TSIM_CONN_CHAN_CTL,  /* channel node: requests */
	TSIM_CONN_CTL        /* control interface (line protocol) */
};

struct tsim_conn {
	int fd;
	int role;
	int node;
	int peer; /* data <-> request socket of a channel open */
	pid_t pid;
	std::string inbuf; /* control interface */
};

struct tsim_node {
	std::string name; /* "qvatab", "vin10", ... */
	std::string path;
	int kind;  /* TAPI_NODE_* */
	int chip;  /* chip index, -1 for the board node */
	int port;  /* port index for a channel node, else -1 */
	int lfd;   /* listening socket, -1 when not served */
	bool made; /* the node's path exists (created or mknod) */
	int open_now;
	int opens;
};

struct tsim_fail {
	uint32_t request; /* 0: any request */
	std::string node; /* "" any node */
	int countdown;    /* fails when it reaches 0 */
	int err;
	int32_t lasterr;
};

struct tsim {
	std::string root;
	std::vector<tsim_board> boards;
	std::vector<tsim_chip> chips;
	std::vector<tsim_port> ports;
	std::vector<tsim_node> nodes;
	std::map<int, tsim_conn> conns;
	std::vector<std::string> missing; /* nodes not to create */
	bool no_qvatab;
	bool bringup;      /* start with no drivers and no nodes */
	bool kernel;       /* board node served by drv_qvatab */
	int kernel_faults; /* driver BUGs and leftovers seen so far */
	bool mod_qvatab, mod_tapi, mod_vinetic, mod_daa;
	int qvatab_major;
	std::vector<std::pair<std::string, int>> sys_fails; /* command text, status */
	int board_changed;
	bool changed_next;            /* set the changed flag after the next count */
	int vanish_next;              /* board index to remove after the next count, -1 */
	std::vector<bool> board_gone; /* by driver index: removed from the answers */
	std::deque<std::string> log;
	uint64_t log_seq;
	std::vector<tsim_fail> fails;
	std::string fwdir; /* KX_ROOT/lib/firmware */
	std::string ctl_path;
	int ctl_lfd;
	int epfd;
	int tfd;                   /* voice timer */
	uint32_t voice_us;         /* a port's packet interval */
	uint32_t voice_phases = 1; /* ports send in this many groups */
	uint64_t voice_ticks;
	bool autoanswer; /* a ringing FXS handset goes off-hook */
	int sfd;         /* signals */
	bool quit;
	uint64_t t0_ms;
};

/* tsim_main.cpp */
uint64_t tsim_now_ms(const tsim *s);
void tsim_chip_sync(tsim_chip *c);
void tsim_event_push(tsim *s, tsim_chip *c, uint32_t id, uint16_t ch, uint32_t data);
int tsim_node_find(const tsim *s, const char *name);
int tsim_ep_add(tsim *s, int fd, uint64_t tag);
int tsim_listen_unix(const std::string &path, int type);
uint64_t tsim_listen_tag(int node);

/* tsim_bringup.cpp: node paths, driver modules, shell commands, mknod */
int tsim_node_create(tsim *s, int idx);
void tsim_node_remove(tsim *s, int idx);
int tsim_node_sync(tsim *s, int idx);
int tsim_proc_sync(tsim *s);
void tsim_proc_remove(tsim *s);
int tsim_system(tsim *s, const std::string &cmd);
int tsim_mknod(tsim *s, const std::string &path, unsigned mode, unsigned major, unsigned minor);

/* tsim_req.cpp */
struct tsim_req_result {
	int result;
	int err;
	std::vector<uint8_t> out;
};
void tsim_request(tsim *s, int node, uint32_t request, uint64_t value,
		  const std::vector<uint8_t> &payload, tsim_req_result *res);
std::string tsim_fw_match(const tsim *s, const uint8_t *p, size_t n);
void tsim_board_change_after_count(tsim *s);

/* tsim_ctl.cpp */
void tsim_ctl_line(tsim *s, const std::string &line, std::string *reply);
std::string tsim_port_json(const tsim *s, const tsim_port *p);
std::string tsim_chip_json(const tsim *s, const tsim_chip *c);
int tsim_port_by_number(const tsim *s, int number);

/* tsim_voice.cpp */
void tsim_voice_tick(tsim *s);
void tsim_voice_rx(tsim *s, tsim_port *p, const uint8_t *buf, size_t n);
void tsim_voice_reset(tsim_port *p);
uint64_t tsim_mono_ns(void);
int tsim_voice_interval(tsim *s, uint32_t us, uint32_t phases);
std::string tsim_voice_stat(const tsim *s);

/* tsim_kernel.cpp: the real board driver on the kernel stand-in */
int tsim_kernel_start(tsim *s, std::string *err);
/* Ends the kernel; the driver's BUG reports and leftovers of the whole run
 * (nonzero fails the simulator). */
int tsim_kernel_stop(tsim *s);
int tsim_kernel_order(tsim *s);
int tsim_kernel_remove_board(int slot);
void tsim_kernel_request(tsim *s, uint32_t request, const std::vector<uint8_t> &pl,
			 tsim_req_result *res);
int tsim_kernel_modprobe(tsim *s, bool load);
bool tsim_kernel_loaded(void);
int tsim_kernel_major(void);
int tsim_kernel_proc(const char *name, std::string *out);
std::string tsim_kernel_log(void);

/* tsim_layout.cpp */
int tsim_layout_board(tsim *s, const char *spec, std::string *err);
int tsim_layout_file(tsim *s, const char *path, std::string *err);
int tsim_layout_build(tsim *s, std::string *err);

#endif
