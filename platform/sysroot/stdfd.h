/* The standard descriptors of a program.
 *
 * A program started with descriptor 0, 1 or 2 closed hands that number to
 * the first device, socket or file it opens: its messages and logs would
 * then be written into it, and what it reads as input read from it.
 */
#ifndef KX_STDFD_H
#define KX_STDFD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens each of the descriptors 0, 1 and 2 that is closed on the null
 * device (input for 0, output for 1 and 2).  Call it first in main(),
 * before anything is opened.  Returns 0, or -1 with errno set when one is
 * closed and the null device cannot be opened; the program's standard
 * error then says so when it is open, and `prog` names the program. */
int stdfd_fill(const char *prog);

#ifdef __cplusplus
}
#endif

#endif
