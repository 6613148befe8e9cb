/* kelp: the voice daemon's context, log and call trace, shared by all
 * units of the daemon. */
#ifndef KELP_H
#define KELP_H

#include <stdarg.h>
#include <stdint.h>

#include <sofia-sip/su.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/su_wait.h>
#include <sofia-sip/su_log.h>
#include <sofia-sip/su_debug.h>
#include <sofia-sip/nua.h>

#include "ab.h"

/* The daemon context: exactly one exists, made by kelp_create(). */
typedef struct kelp_s {
	su_root_t *root;        /* event loop; its context pointer is this record */
	su_home_t home[1];      /* memory home of the daemon */
	nua_t *nua;             /* SIP user agent, NULL once destroyed */
	ab_t *ab;               /* board set */
	nua_handle_t *op_reg;   /* registration handle, NULL until made */
	char outbound_addr[16]; /* host of the Contact the registrar returned */
	int ifd;                /* control socket, -1 while closed */
} kelp_t;

/* The one context, for callbacks that receive none (set by main). */
extern kelp_t *g_kelp;

/* Nesting of the call trace. */
extern unsigned trace_depth;

/* Logger given to su_log_redirect(): stream -1 drops the line, nonzero
 * writes it to standard error unchanged, 0 sends it to the system log. */
void kelp_log_sink(void *stream, char const *fmt, va_list ap);

/* Sets the default log's level and sink: level -1 logs nothing; any other
 * level goes to standard error (to_stderr 1) or the system log (0). */
void kelp_log_setup(int level, int to_stderr);

/* Call trace at level 9; use the macros so the function names itself. */
void kelp_trace_enter(char const *name);
void kelp_trace_leave(char const *name);
#define KELP_TRACE_IN() kelp_trace_enter(__func__)
#define KELP_TRACE_OUT() kelp_trace_leave(__func__)

/* Units started by the frame. */
void kelp_refresh_registration(kelp_t *kelp); /* starts the registration cycle */
int kelp_place_vf(kelp_t *kelp);              /* 0 when every VF call was placed */

#endif
