/* Telephony board node /dev/qvatab: requests and the board record.
 *
 * Shared by the board driver (kernel C), the board library and the
 * simulator, so it stays plain C with no library includes.  The request
 * numbers are the router's (MIPS, 32-bit) encoding written out: direction
 * "none", type 's', no size; the argument is a user pointer all the same.
 */
#ifndef KX_QVATAB_H
#define KX_QVATAB_H

/* Out: pointer to a 32-bit signed board count.  Clears the changed flag. */
#define QVAB_GET_BOARDS_COUNT 0x20007301u
/* In/out: pointer to one board_params_t with `index` set. */
#define QVAB_GET_BOARD_PARAMS 0x20007302u

#define QVAB_NAME "qvatab"
#define QVAB_MAX_BOARDS 4  /* the driver's board table */
#define QVAB_POSITIONS 4   /* chip positions per board */
#define QVAB_ACCESS_MODE 5 /* chip bus access mode, always this */

/* Chip kind at a position (two bits of the PCI subsystem id each). */
#define QVAB_DEV_NONE 0
#define QVAB_DEV_FXO 1
#define QVAB_DEV_VF 2
#define QVAB_DEV_FXS 3

/* One chip position, 12 bytes. */
typedef struct dev_params_s {
	unsigned int type;         /* QVAB_DEV_* */
	unsigned int base_addr;    /* BAR0 + 0x100 * position */
	unsigned char access_mode; /* QVAB_ACCESS_MODE */
	unsigned char odd_port;    /* chip channel 1: first port + 2*pos + 1 */
	unsigned char even_port;   /* chip channel 2: first port + 2*pos */
	unsigned char reserved;    /* returned as sent */
} dev_params_t;

/* One board, 56 bytes, little-endian on the router. */
typedef struct board_params_s {
	unsigned char index;    /* in: n-th present board, 0-based */
	unsigned char present;  /* out: 1 found, 0 no such board */
	unsigned char changed;  /* out: board set changed since the count */
	unsigned char reserved; /* returned as sent */
	unsigned int irq;       /* out */
	dev_params_t devs[QVAB_POSITIONS];
} board_params_t;

#ifdef __cplusplus
#define QVAB_ASSERT(c, m) static_assert(c, m)
#else
#define QVAB_ASSERT(c, m) _Static_assert(c, m)
#endif

QVAB_ASSERT(sizeof(dev_params_t) == 12, "dev_params_t is 12 bytes");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, type) == 0, "type at 0");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, base_addr) == 4, "base_addr at 4");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, access_mode) == 8, "access_mode at 8");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, odd_port) == 9, "odd_port at 9");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, even_port) == 10, "even_port at 10");
QVAB_ASSERT(__builtin_offsetof(dev_params_t, reserved) == 11, "reserved at 11");
QVAB_ASSERT(sizeof(board_params_t) == 56, "board_params_t is 56 bytes");
QVAB_ASSERT(__builtin_offsetof(board_params_t, index) == 0, "index at 0");
QVAB_ASSERT(__builtin_offsetof(board_params_t, present) == 1, "present at 1");
QVAB_ASSERT(__builtin_offsetof(board_params_t, changed) == 2, "changed at 2");
QVAB_ASSERT(__builtin_offsetof(board_params_t, reserved) == 3, "reserved at 3");
QVAB_ASSERT(__builtin_offsetof(board_params_t, irq) == 4, "irq at 4");
QVAB_ASSERT(__builtin_offsetof(board_params_t, devs) == 8, "devs at 8");

#undef QVAB_ASSERT

#endif
