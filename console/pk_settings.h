/* Readers of the console settings in the configuration database, shared by
 * portkeepd and termweb so that both take a value alike. */
#ifndef KX_PK_SETTINGS_H
#define KX_PK_SETTINGS_H

#include <stddef.h>

/* Largest ring we accept from the database: keeps the 'a' reply (up to
 * about 32 times the ring size) within reach of a router's memory. */
#define PK_MAX_BUF_SIZE (1024 * 1024)

/* ring size from a database value; 0 when the value is unusable */
int pk_parse_buf_size(const char *value);
/* stem from a device name (cut before its first digit); 0 ok, -1 unusable */
int pk_parse_iface(const char *value, char *stem, size_t len);

#endif
