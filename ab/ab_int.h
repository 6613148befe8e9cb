/* What the files of the board library share. */
#ifndef KX_AB_INT_H
#define KX_AB_INT_H

#include <stddef.h>
#include <stdint.h>

#include "ab.h"
#include "tapi.h"

/* Sets the error report; the text is always terminated. */
void ab_err_set(int idx, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* One request on the channel node; a nonzero result sets index 1 and
 * `text` and is returned unchanged. */
int err_set_ioctl(ab_chan_t *chan, unsigned long request, unsigned long arg, const char *text);

/* The router's path of a fixed file or node under KX_ROOT; NULL when it
 * does not fit. */
char *ab_path(const char *path, char *buf, size_t len);

/* Whole file into a fresh buffer (an empty file gives a buffer of length
 * 0).  Sets index 3 "Opening firmware file" / "Reading firmware file" or
 * index 2 on failure and returns -1; *buf is then NULL. */
int ab_file_read(const char *path, unsigned char **buf, size_t *len);

/* Jitter-buffer statistics: read into the 88-byte record, copy into the
 * channel, average at the end of a connection. */
int ab_stat_jb_read(ab_chan_t *chan, tapi_jb_stat_t *rec);
void ab_stat_jb_copy(ab_chan_t *chan, const tapi_jb_stat_t *rec);
void ab_stat_jb_average(ab_chan_t *chan, const tapi_jb_stat_t *rec);

#endif
