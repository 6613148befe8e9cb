/* portkeepd: keeps the recent output of up to 16 serial console ports and
 * serves it to local clients (termweb) over a Unix stream socket. */
#ifndef KX_PORTKEEPD_H
#define KX_PORTKEEPD_H

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>
#include <signal.h>
#include <sys/select.h>

#include "pk_settings.h"

#define PK_MAX_PORTS 16
#define PK_MAX_CLIENTS 10
#define PK_LAST_LINE 100
#define PK_IFACE_LEN 10
#define PK_DEFAULT_BUF_SIZE 4096
#define PK_REQ_MAX 4194304
#define PK_ANSWER_MAX 100

#define PK_SOCKET_PATH "/tmp/socket"
#define PK_PID_PATH "/var/run/portkeepd.pid"

/* Reply for a port that is not enabled, sent with its NUL (50 bytes). */
#define PK_NOT_ENABLED "We do not listen requsted port, enable it in vst\n"
/* Reply to a request whose memory cannot be had, sent with its NUL. */
#define PK_NO_MEMORY "Error: cannot allocate memory\n"

/* Ring bytes that the port sent one after another; `seq` is the first
 * one's place among the bytes kept from the port since it was opened. */
struct pk_run {
	uint64_t seq;
	int32_t len;
};

struct port_info {
	int32_t fd;
	int32_t read_idx;
	int32_t write_idx;
	char *buf;
	int32_t esc_state;
	char last_line[PK_LAST_LINE];
	/* Where the ring's bytes stand in what the port sent, so that bytes
	 * given back by cut clients go back in the port's order.  The bytes
	 * kept so far number seq_wraps * buf_size + write_idx (counted at
	 * the wrap alone, off the path of every byte).  The newest ones, from
	 * tail_seq on, are one run not listed; `runs` lists the older runs
	 * that bytes given back made, oldest first (owned; NULL when there
	 * are none). */
	uint64_t seq_wraps;
	uint64_t tail_seq;
	pk_run *runs;
	int32_t nruns;
	int32_t runs_cap;
};

extern port_info ports[PK_MAX_PORTS];
extern int32_t buf_size;
extern char iface_name[PK_IFACE_LEN];
extern int sock;
extern int sockets[PK_MAX_CLIENTS];
extern int32_t numsock;
extern int lock_file;
extern int v;

/* Escape-sequence filter: 1 keep, 0 drop, 2 dropped final 'J'. */
int out(char ch, port_info *port);

/* Ring of buf_size bytes; holds at most buf_size - 1. */
void buff_add(port_info *port, char byte);
int pk_ring_len(const port_info *port);
/* Moves up to max of the oldest bytes into dst; returns how many.  With
 * `runs`, appends where they stand in the port's output: at most
 * pk_ring_runs() entries, for which the caller has made room. */
int pk_ring_take(port_info *port, char *dst, int max, std::vector<pk_run> *runs = NULL);
/* Most runs that one take can span. */
int pk_ring_runs(const port_info *port);
/* Gives back bytes taken with pk_ring_take, from the `skip`th on: `src`
 * holds what was taken and `runs` where it stood.  Each goes back among
 * the ring's bytes in the order the port sent them; on a full ring the
 * oldest of them all go.  Short of memory, the bytes given back go. */
void pk_ring_give_back(port_info *port, const char *src, const std::vector<pk_run> &runs,
		       size_t skip);
/* Empties the ring and frees what it holds besides its buffer. */
void pk_ring_clear(port_info *port);

/* Echo suppression for one read of n bytes: returns how many leading bytes
 * to skip and updates last_line. */
int pk_echo_skip(port_info *port, const char *data, int n);
/* Remembers the text of a write request (and CR LF) for pk_echo_skip;
 * a text too long for last_line is not remembered. */
void pk_set_last_line(port_info *port, const char *text, int len);

/* Ring bytes in a reply, from `off` on: kept so that what the client
 * never got can go back to the ring.  Port-list text is escaped, so its
 * bytes are kept as taken in `raw`; otherwise they are the reply's own. */
struct pk_taken {
	int port;
	size_t off;
	size_t len;
	std::string raw;
	std::vector<pk_run> runs;
};

/* Port list (reply to 'a'): drains every open ring into the text, and
 * into `taken` (when given) what each ring gave.  Throws std::bad_alloc,
 * with every ring as it was, when the memory cannot be had. */
void pk_port_list(std::string *reply, std::vector<pk_taken> *taken = NULL);
/* Length of a ring byte in the port list's text. */
size_t pk_esc_len(char c);
/* Length of the port list for what the rings hold now (an upper bound:
 * the comma after the last entry goes). */
size_t pk_port_list_len(void);
/* Worst-case length of the port list for the current settings. */
size_t pk_port_list_max(void);


/* One request as read from a client: letter, port and the fields after the
 * port, each ended by ';' or by the end of the bytes read. */
#define PK_MAX_FIELDS 3
struct pk_request {
	char letter;
	int port;    /* -1 when the port field is missing or not a number */
	int nfields; /* fields present after the port */
	const char *field[PK_MAX_FIELDS];
	int field_len[PK_MAX_FIELDS];
};

void pk_parse_request(const char *buf, int len, pk_request *req);
/* Leading decimal number of a field (optional sign, atoi-like, clamped);
 * 0 when it has no digits. */
int pk_field_num(const char *s, int len);

/* Serves every readable client slot once and frees it. */
void read_from_sockets(const fd_set *ready);
/* Serves one request on a connected client and takes the connection: it
 * is closed once the reply is sent. */
void pk_serve_client(int fd);

/* Replies go out as their clients read, never waited for.  A client that
 * takes nothing for PK_CLIENT_STALL_MS, or goes, is cut, and the ring
 * bytes that it did not get go back to their ring. */
#define PK_CLIENT_STALL_MS 5000
/* Send buffer asked for a client's socket (the kernel doubles it): it
 * bounds what a client that closes unread takes with it, and a smaller
 * one would slow a long reply down. */
#define PK_CLIENT_SNDBUF 16384
/* Adds the connections with a reply under way to the write set. */
void pk_out_fds(fd_set *writable, int *maxfd);
/* Sends on to the writable ones; cuts the stalled ones. */
void pk_out_serve(const fd_set *writable);
void pk_out_close_all(void);

/* Set by the shutdown handler.  The handled signals are blocked except
 * inside the daemon's waits, which take pk_wait_mask (NULL: the mask as
 * it is), so a stop is seen within one wait. */
extern volatile sig_atomic_t pk_stop;
extern const sigset_t *pk_wait_mask;
/* Waits up to ms for events on fd.  Returns the poll
 * result: >0 ready, 0 time-out; -1 on error or when a stop was asked. */
int pk_wait(int fd, short events, int ms);

#endif
