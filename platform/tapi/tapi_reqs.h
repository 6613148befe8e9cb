/* Table of every board-node, TAPI and VINETIC request: name, how its
 * argument travels and the record's size on the router.  The host device
 * I/O marshals by it and the simulator logs by it.
 */
#ifndef KX_TAPI_REQS_H
#define KX_TAPI_REQS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum tapi_arg_kind {
	TAPI_ARG_VALUE = 0, /* the number itself */
	TAPI_ARG_IN,        /* pointer, record read by the driver */
	TAPI_ARG_OUT,       /* pointer, record written by the driver */
	TAPI_ARG_INOUT,     /* pointer, read and written back */
	TAPI_ARG_DOWNLOAD,  /* vin_bbd_download_t: address and size of a buffer */
	TAPI_ARG_CH_INIT    /* tapi_ch_init_t -> tapi_fw_block_t -> three buffers */
};

/* Which node kind serves a request. */
enum tapi_node_kind {
	TAPI_NODE_BOARD = 1, /* /dev/qvatab */
	TAPI_NODE_CHIP = 2,  /* /dev/vin<n>0 */
	TAPI_NODE_CHAN = 4,  /* /dev/vin<n>1, /dev/vin<n>2 */
	TAPI_NODE_VIN = 6    /* chip or channel */
};

typedef struct tapi_req_info_s {
	uint32_t request;
	const char *name;
	int kind;      /* enum tapi_arg_kind */
	uint32_t size; /* record size on the router (0 for values) */
	int nodes;     /* enum tapi_node_kind mask */
} tapi_req_info_t;

/* The entry of `request`, or NULL for a request no node knows. */
const tapi_req_info_t *tapi_req_find(uint32_t request);
/* The entry named `name` (exact), or NULL. */
const tapi_req_info_t *tapi_req_by_name(const char *name);
/* The whole table and its length. */
const tapi_req_info_t *tapi_req_table(int *count);

#ifdef __cplusplus
}
#endif

#endif
