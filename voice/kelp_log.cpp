/* kelp's log sink, log set-up and call trace. */
#include <stdint.h>
#include <stdio.h>
#include <syslog.h>

#include "kelp.h"

kelp_t *g_kelp = NULL;
unsigned trace_depth = 0;

// The stream pointer carries a flag rather than a stream: -1 drops the text, any other nonzero
// value writes to stderr, and 0 sends it to syslog at LOG_INFO.
void kelp_log_sink(void *stream, char const *fmt, va_list ap)
{
	intptr_t s = (intptr_t)stream;

	if (s == -1)
		return;
	if (s)
		vfprintf(stderr, fmt, ap);
	else
		vsyslog(LOG_INFO, fmt, ap);
}

void kelp_log_setup(int level, int to_stderr)
{
	// A level of -1 silences logging twice over: level 0, and a sink that drops everything.
	if (level == -1) {
		su_log_set_level(NULL, 0);
		su_log_redirect(NULL, kelp_log_sink, (void *)(intptr_t)-1);
		return;
	}
	if (level < 0)
		level = 0;
	su_log_set_level(NULL, (unsigned)level);
	su_log_redirect(NULL, kelp_log_sink, (void *)(intptr_t)(to_stderr ? 1 : 0));
}

void kelp_trace_enter(char const *name)
{
	for (unsigned i = 0; i < trace_depth; i++)
		SU_DEBUG_9(("  "));
	SU_DEBUG_9(("vvvv %s() vvvv\n", name));
	trace_depth++;
}

void kelp_trace_leave(char const *name)
{
	// An unmatched leave stops at zero instead of wrapping the unsigned depth.
	if (trace_depth)
		trace_depth--;
	for (unsigned i = 0; i < trace_depth; i++)
		SU_DEBUG_9(("  "));
	SU_DEBUG_9(("^^^^ %s() ^^^^\n", name));
}
