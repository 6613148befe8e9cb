/* Value-returning lookups over libconfig 1.5, which reports through an
 * output pointer.  A missing or mistyped setting gives 0 or NULL. */
#ifndef KELP_LIBCONFIG_H
#define KELP_LIBCONFIG_H

#include <libconfig.h>

/* Every file is read with integer/real conversion off: a real element
 * reads as 0 through the integer readers, which the codec scaling uses. */
static inline void kelp_config_init(config_t *cfg)
{
	config_init(cfg);
	config_set_auto_convert(cfg, 0);
}

static inline int kelp_config_lookup_int(const config_t *cfg, const char *path)
{
	int v = 0;
	if (config_lookup_int(cfg, path, &v) != CONFIG_TRUE)
		return 0;
	return v;
}

static inline const char *kelp_config_lookup_string(const config_t *cfg, const char *path)
{
	const char *s = NULL;
	if (config_lookup_string(cfg, path, &s) != CONFIG_TRUE)
		return NULL;
	return s;
}

#endif
