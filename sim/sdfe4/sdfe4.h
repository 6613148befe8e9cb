/* Model of the SHDSL line card: PCI identity, the 4096-byte register
 * window and the SDFE4 transceiver behind it.
 *
 * The SCI takes boot frames and answers them (AUX writes, RS commands of
 * the DFE and IDC boot loaders: control words, memory blocks, CRC reads,
 * pointer and start), computing the CRC-32 of every memory region as it
 * is written.  Once both parts are booted the chip firmware speaks
 * through the MPI FIFO: every command is logged and acknowledged (id +
 * 0x200), PMD tunnel messages are answered with the data a test set, and
 * events queued by a test are delivered one per interrupt.  Replies
 * arrive in virtual time and raise the card's (possibly shared) line.
 *
 * Every call below that touches the kernel enters it by itself. */
#ifndef SIM_SDFE4_H
#define SIM_SDFE4_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct pci_dev;

struct sdfe4_config {
	int bus = 0;
	int slot = 2;
	uint16_t subdevice = 5;
	unsigned long bar_len = 4096;
	unsigned irq = 0;          /* 0: 20 + slot */
	unsigned long mem = 0;     /* 0: by slot */
	int init_complete_ms = 20; /* after the IDC boot; < 0: never */
	/* the line follows the driver by itself: after a channel's start it
	 * goes to state 1, then 3 after auto_link_ms; CMD_LinkControl brings
	 * it up (EVT_EOC_LinkState) 500 ms later; a reset takes it to 0 */
	bool auto_link = false;
	uint32_t auto_link_ms = 3000;
	/* runs on the new model before it joins the bus (faults, replies) */
	std::function<void(struct sdfe4 *)> setup;
};

/* One chip message as the chip took it from the driver. */
struct sdfe4_msg {
	int id;
	std::vector<uint32_t> words; /* payload, header not included */
	uint32_t at = 0;             /* jiffies when the chip took it */
};

/* One SCI frame: its bytes and the marks of its blocks, as
 * (bytes since the previous mark, mark value) pairs. */
struct sdfe4_frame {
	std::vector<uint8_t> bytes;
	std::vector<std::pair<size_t, uint8_t>> marks;
};

struct sdfe4_part {
	uint32_t ctrl = 0;
	std::vector<uint32_t> ctrl_log;
	std::vector<uint32_t> dtpnt_log;
	int starts = 0;
	std::vector<uint8_t> boot, code, data; /* in file byte order */
	size_t blocks = 0;
	bool booted = false;
};

struct sdfe4 {
	sdfe4_config cfg;
	pci_dev *pdev = nullptr;
	uint8_t reg[4096] = {};
	/* every register write except the FIFO bytes: (offset, value) */
	std::vector<std::pair<uint32_t, uint8_t>> writes;

	/* SCI */
	bool sci_tx_ready = true;
	std::vector<uint8_t> sci_tx;
	std::vector<std::pair<size_t, uint8_t>> sci_marks;
	size_t sci_since_mark = 0;
	std::vector<sdfe4_frame> frames; /* kept only while keep_frames */
	bool keep_frames = true;
	size_t frame_count = 0;
	std::deque<uint8_t> sci_rx;
	unsigned sci_rxlen = 0;
	bool sci_ready = false;
	int sci_len_override = -1; /* reported reply length, -1: real */
	/* RS command number -> length its reply is cut to (short replies) */
	std::map<size_t, size_t> rs_short;
	std::map<size_t, size_t> aux_short; /* AUX command number -> length */
	int crc_reply_len = -1;             /* bytes of every CRC reply, -1: all 7 */
	/* SCI_INT reads that show the transmitter busy before each block */
	unsigned sci_tx_polls = 0;
	unsigned sci_tx_wait = 0;
	/* a reply becomes ready only after this many more register reads
	 * (it arrives while the driver is busy elsewhere); -1: at once */
	int sci_late_reads = -1;
	int sci_late_left = -1;
	/* faults: RS command numbers (1 = first RS frame) answered badly or not at all */
	std::set<size_t> rs_bad_ack, rs_no_reply;
	size_t rs_count = 0;
	bool aux_bad = false;
	bool never_reply = false;
	sdfe4_part dfe, idc;
	std::vector<std::pair<uint8_t, uint32_t>> aux_log;

	/* MPI */
	std::vector<uint8_t> mpi_tx;
	bool mpi_stuck = false;
	bool mpi_busy = false;
	std::vector<sdfe4_msg> log;
	std::vector<uint8_t> last_raw; /* bytes of the last message taken */
	std::deque<std::vector<uint32_t>> rxq;
	std::vector<uint8_t> rx_bytes;
	size_t rx_pos = 0;
	unsigned rx_words = 0;
	bool rx_pending = false;
	int rxlen_override = -1;
	uint32_t ack_delay_ms = 1;
	std::map<int, int> ack_rc;   /* command id -> RC of its ack */
	std::map<int, int> ack_drop; /* command id -> acks to withhold (-1 all) */
	/* PMD tunnel replies: (channel, PMD id) -> data words */
	std::map<std::pair<int, int>, std::vector<uint32_t>> pmd_reply;
	std::map<int, std::vector<uint32_t>> pm_counters; /* channel -> 12 words */
	int pm_ack_words = -1; /* payload words of the counter ack, -1: all 14 */
	/* called at every register read, before it is answered */
	std::function<void(struct sdfe4 *, uint32_t off)> on_read;
	/* called for every command the chip takes, before it is answered */
	std::function<void(struct sdfe4 *, const sdfe4_msg &)> on_cmd;
	bool booted_event_sent = false;
	std::set<uint64_t> events;
	std::set<struct timed_msg *> timed;

	/* irq line raised */
	unsigned long irqs = 0;
	/* freed when it leaves the bus (made by the module host, or removed
	 * while the bus still held it) */
	bool host_owned = false;
	bool released = false; /* the bus let it go */
	void (*on_free)(struct sdfe4 *) = nullptr;
};

/* A model and the bus description that carries it, not yet on the bus
 * (the module host adds it); free it with sdfe4_free if it never gets
 * there. */
sdfe4 *sdfe4_new(const sdfe4_config &cfg, struct kx_pci_desc *desc);
/* One logged command as text: "ID W1 W2 ..." in hexadecimal. */
std::string sdfe4_cmd_text(const sdfe4_msg &m);

/* Adds the card to the bus (the driver probes it now when loaded). */
sdfe4 *sdfe4_add(const sdfe4_config &cfg);
/* Takes the card off the bus (the driver's removal runs) and frees it,
 * once the bus lets it go: a mapping still held keeps it until unmapped. */
void sdfe4_remove(sdfe4 *card);
/* Frees a card whose bus is already gone (after kx_halt). */
void sdfe4_free(sdfe4 *card);

/* Queues one message from the chip firmware: id and payload. */
void sdfe4_send(sdfe4 *card, int id, const std::vector<uint32_t> &words, uint32_t delay_ms = 0);
void sdfe4_link_state(sdfe4 *card, int ch, uint32_t state, uint32_t param = 0);
void sdfe4_link_up(sdfe4 *card, int ch);

/* Commands logged so far with this id (all when id < 0). */
std::vector<sdfe4_msg> sdfe4_cmds(const sdfe4 *card, int id = -1);
/* Bytes of a PMD message's data, from a logged tunnel command. */
uint8_t sdfe4_pmd_byte(const sdfe4_msg &m, int n);

/* Firmware images with valid CRCs, made from a seed; the test writes
 * them where the loader looks. */
uint32_t sdfe4_crc32(const uint8_t *p, size_t n);
std::vector<uint8_t> sdfe4_make_dfe(uint32_t seed);
std::vector<uint8_t> sdfe4_make_idc(uint32_t seed);
int sdfe4_write_file(const std::string &path, const std::vector<uint8_t> &data);

#endif
