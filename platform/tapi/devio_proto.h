/* Wire protocol between the host device I/O and the telephony simulator.
 *
 * Each node path is a listening SOCK_SEQPACKET Unix socket of the
 * simulator.  The client connects and sends a hello; the reply carries the
 * node kind and, for the opening connection, the descriptors that make the
 * node: a chip node hands over an eventfd that is readable exactly while
 * the chip's event queue is non-empty (the connection carries the
 * requests); a channel node hands over one end of a socket pair for the
 * requests, and the connection itself carries the voice packets.  A forked
 * child opens a private request connection ("control only") on first use,
 * so that parent and child never read each other's replies.
 *
 * A request is one message: devio_msg_t, then the record in the router's
 * layout, then for download records each buffer as a 32-bit length and
 * its bytes.  When the whole message would not fit a datagram the payload
 * goes in a memfd passed along (DEVIO_F_MEMFD).  The reply is one
 * devio_reply_t, then the record to copy back.
 */
#ifndef KX_DEVIO_PROTO_H
#define KX_DEVIO_PROTO_H

#include <stdint.h>

#define DEVIO_MAGIC 0x4b584456u /* "KXDV" */

enum devio_op { DEVIO_OP_HELLO = 1, DEVIO_OP_IOCTL = 2 };

enum devio_role {
	DEVIO_ROLE_OPEN = 0,   /* an open of the node */
	DEVIO_ROLE_CONTROL = 1 /* a forked child's private request path */
};

#define DEVIO_F_MEMFD 1u

/* Largest inline payload; beyond it the payload travels in a memfd. */
#define DEVIO_INLINE_MAX 32768u
/* A request unanswered this long fails with ETIMEDOUT; a late answer is
 * recognised by its sequence number and dropped. */
#define DEVIO_TIMEOUT_MS 15000

/* A payload in a memfd is as long as the memfd; `len` then holds its
 * length up to this value, which stands for "this or more". */
#define DEVIO_LEN_MEMFD_MAX 0xFFFFFFFFu

typedef struct devio_hello_s {
	uint32_t magic;
	uint32_t op; /* DEVIO_OP_HELLO */
	int32_t pid;
	int32_t flags; /* open flags */
	uint32_t role; /* enum devio_role */
	uint32_t reserved;
} devio_hello_t;

typedef struct devio_hello_reply_s {
	uint32_t magic;
	int32_t result; /* 0, or -1 with err */
	int32_t err;
	uint32_t kind; /* enum tapi_node_kind */
} devio_hello_reply_t;

typedef struct devio_msg_s {
	uint32_t magic;
	uint32_t op; /* DEVIO_OP_IOCTL */
	uint32_t request;
	uint32_t flags; /* DEVIO_F_* */
	int32_t pid;
	uint32_t len;   /* payload bytes */
	uint64_t value; /* the argument of a value request */
	uint32_t seq;   /* echoed in the reply */
	uint32_t reserved;
} devio_msg_t;

typedef struct devio_reply_s {
	uint32_t magic;
	int32_t result;
	int32_t err;  /* errno when result is -1 */
	uint32_t len; /* bytes to copy back */
	uint32_t seq; /* the request's */
} devio_reply_t;

#endif
