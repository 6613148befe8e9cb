/* kelp's configuration: the ten files of /etc/kelp/ read once into
 * g_config, checked against the board channels, and dumped at level 3. */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelp.h"
#include "kelp_conf.h"
#include "kelp_libconfig.h"
#include "sysroot.h"

kelp_config g_config;

#define CONF_MAIN "/etc/kelp/main.conf"
#define CONF_FXO "/etc/kelp/fxo.conf"
#define CONF_ROUTET "/etc/kelp/routet.conf"
#define CONF_RTP "/etc/kelp/rtp.conf"
#define CONF_WLEC "/etc/kelp/wlec.conf"
#define CONF_VOICEF "/etc/kelp/voicef.conf"
#define CONF_HW "/etc/kelp/hw.conf"
#define CONF_HOTLINE "/etc/kelp/hotline.conf"
#define CONF_ADDRESSB "/etc/kelp/addressb.conf"
#define CONF_CODECS "/etc/kelp/codecs.conf"

#define CONF_NOMEM " not enough memory"
#define CONF_IP_LEN 15 /* longest IPv4 address text */

/* Reads `path` (a router path) into `cfg`.  Returns 0, else the parser's
 * error line (0 also when the file could not be opened) in *line and -1;
 * the read failure is logged under `who`. */
static int conf_read_file(config_t *cfg, const char *path, int *line)
{
	char real[512];

	kelp_config_init(cfg);
	*line = 0;
	if (!sysroot_path(path, real, sizeof(real)))
		return -1;
	if (config_read_file(cfg, real) == CONFIG_TRUE)
		return 0;
	*line = config_error_type(cfg) == CONFIG_ERR_FILE_IO ? 0 : config_error_line(cfg);
	return -1;
}

static int conf_read(config_t *cfg, const char *who, const char *path, int *line)
{
	if (conf_read_file(cfg, path, line) == 0)
		return 0;
	SU_DEBUG_0(("%s(): Config file syntax error in line %d\n", who, *line));
	return -1;
}

/* Kind of the board channel of port `chan`, or -1 when there is none. */
static int conf_chan_kind(const ab_t *ab, int chan)
{
	if (!ab || chan < 0 || chan >= KELP_CHANS_MAX || !ab->pchans[chan] ||
	    !ab->pchans[chan]->parent)
		return -1;
	return ab->pchans[chan]->parent->type;
}

static int conf_too_many(const char *who, int count)
{
	if (count <= KELP_CHANS_MAX)
		return 0;
	SU_DEBUG_0(("%s(): Too many channels (%d) in config - max is %d\n", who, count,
		    KELP_CHANS_MAX));
	return -1;
}

static void conf_bad_row(const char *who, int row)
{
	SU_DEBUG_0(("%s(): Wrong row (%d) in config\n", who, row + 1));
}

static void conf_bad_chan(const char *who, long chan)
{
	SU_DEBUG_0(("%s(): Wrong channel (%ld) in config - max is %d\n", who, chan,
		    KELP_CHANS_MAX - 1));
}

static void conf_nomem(const char *who)
{
	SU_DEBUG_0(("%s(): %s\n", who, CONF_NOMEM));
}

/* Row `i` of `list` when it is a list of at least `min` elements. */
static config_setting_t *conf_row(const config_setting_t *list, int i, int min)
{
	config_setting_t *row = config_setting_get_elem(list, (unsigned)i);
	if (!row || !config_setting_is_aggregate(row) || config_setting_length(row) < min)
		return NULL;
	return row;
}

/* Element `idx` when it is a string. */
static const char *conf_str(const config_setting_t *row, int idx)
{
	const config_setting_t *e = config_setting_get_elem(row, (unsigned)idx);
	if (!e || config_setting_type(e) != CONFIG_TYPE_STRING)
		return NULL;
	return config_setting_get_string(e);
}

/* Element `idx` when it is an integer. */
static int conf_int(const config_setting_t *row, int idx, int *out)
{
	const config_setting_t *e = config_setting_get_elem(row, (unsigned)idx);
	if (!e || config_setting_type(e) != CONFIG_TYPE_INT)
		return -1;
	*out = config_setting_get_int(e);
	return 0;
}

/* A channel text "NN" in base 10.  0 with *chan in 0..31; otherwise -1
 * after logging a bad row or an out-of-range channel under `who`. */
static int conf_chan_text(const char *who, int rowno, const char *s, int *chan)
{
	char *end = NULL;
	long v;

	if (!s || !*s) {
		conf_bad_row(who, rowno);
		return -1;
	}
	errno = 0;
	v = strtol(s, &end, 10);
	if (errno || *end) {
		conf_bad_row(who, rowno);
		return -1;
	}
	if (v < 0 || v >= KELP_CHANS_MAX) {
		conf_bad_chan(who, v);
		return -1;
	}
	*chan = (int)v;
	return 0;
}

static int conf_chan(const char *who, const config_setting_t *row, int rowno, int *chan)
{
	return conf_chan_text(who, rowno, conf_str(row, 0), chan);
}

/* Row i of `list` read by its fields: `kinds` has a letter an element,
 * 'c' the channel text (first), 's' a string, 'i' an integer.  The channel
 * goes to *chan, the strings to strs[] and the integers to ints[], each
 * in row order.  -1 after the row's message; a wrong row is told before a
 * wrong channel. */
static int conf_fields(const char *who, const config_setting_t *list, int i, const char *kinds,
		       int *chan, const char **strs, int *ints)
{
	int n = (int)strlen(kinds);
	config_setting_t *row = conf_row(list, i, n);
	int ns = 0, ni = 0;

	for (int k = 0; row && k < n; k++) {
		if (kinds[k] == 's' && !(strs[ns++] = conf_str(row, k)))
			row = NULL;
		else if (kinds[k] == 'i' && conf_int(row, k, &ints[ni++]))
			row = NULL;
	}
	if (!row) {
		conf_bad_row(who, i);
		return -1;
	}
	return kinds[0] == 'c' ? conf_chan(who, row, i, chan) : 0;
}

/* Reads list `key` of `path`, at most one row a channel, each row through
 * `row_fn`; `defaults` (when not NULL) runs once the file is read.  -1
 * after the message of the first fault. */
static int conf_chan_table(ab_t *ab, const char *who, const char *path, const char *key,
			   void (*defaults)(ab_t *ab),
			   int (*row_fn)(ab_t *ab, const char *who, const config_setting_t *list,
					 int i))
{
	config_t cfg;
	int line;

	if (conf_read(&cfg, who, path, &line)) {
		config_destroy(&cfg);
		return -1;
	}
	if (defaults)
		defaults(ab);
	config_setting_t *list = config_lookup(&cfg, key);
	int count = list ? config_setting_length(list) : 0;
	int err = conf_too_many(who, count);
	for (int i = 0; !err && i < count; i++)
		err = row_fn(ab, who, list, i);
	config_destroy(&cfg);
	return err;
}

/* Index of `s` in the NULL-ended `words`, or -1. */
static int conf_word(const char *s, const char *const *words)
{
	if (!s)
		return -1;
	for (int i = 0; words[i]; i++)
		if (!strcmp(s, words[i]))
			return i;
	return -1;
}

/* `s` into `buf` when it fits (at most len - 1 characters), else into a
 * block of its own.  Returns the copy or NULL when out of memory. */
static char *conf_copy(const char *s, char *buf, size_t len)
{
	size_t n = strlen(s);
	if (n < len) {
		snprintf(buf, len, "%s", s);
		return buf;
	}
	char *p = (char *)malloc(n + 1);
	if (p)
		snprintf(p, n + 1, "%s", s);
	return p;
}

static void conf_release(char **p, char *buf)
{
	if (*p && *p != buf)
		free(*p);
	*p = NULL;
}

/* ---- main.conf ---- */

static int main_init(ab_t *ab)
{
	config_t cfg;
	int line;
	const char *s;

	if (conf_read(&cfg, "main_init", CONF_MAIN, &line) && line) {
		config_destroy(&cfg);
		return -1;
	}

	int log = kelp_config_lookup_int(&cfg, "log");
	if (log < -1)
		log = -1;
	if (log > 9)
		log = 9;
	g_config.log = (int8_t)log;
	g_config.rtp_port_first = kelp_config_lookup_int(&cfg, "rtp_port_first");
	g_config.rtp_port_last = kelp_config_lookup_int(&cfg, "rtp_port_last");
	g_config.sip_tos = (uint8_t)kelp_config_lookup_int(&cfg, "sip_tos");
	g_config.rtp_tos = (uint8_t)kelp_config_lookup_int(&cfg, "rtp_tos");
	g_config.sip.net = 0;

	sip_account_record *sip = &g_config.sip;
	int complete = 0;
	if ((s = kelp_config_lookup_string(&cfg, "sip_registrar"))) {
		snprintf(sip->registrar, sizeof(sip->registrar), "%s", s);
		if ((s = kelp_config_lookup_string(&cfg, "sip_username"))) {
			snprintf(sip->username, sizeof(sip->username), "%s", s);
			if ((s = kelp_config_lookup_string(&cfg, "sip_password"))) {
				snprintf(sip->password, sizeof(sip->password), "%s", s);
				if ((s = kelp_config_lookup_string(&cfg, "sip_uri"))) {
					snprintf(sip->uri, sizeof(sip->uri), "%s", s);
					complete = 1;
				}
			}
		}
	}
	if (complete) {
		int chan = kelp_config_lookup_int(&cfg, "sip_chan");
		if (conf_chan_kind(ab, chan) != ab_dev_type_FXS) {
			SU_DEBUG_2(("ATTENTION!! [%02d] is not FXS, as in %s.. EXIT\n", chan,
				    CONF_MAIN));
			config_destroy(&cfg);
			return -1;
		}
		sip->chan = (uint8_t)chan;
		sip->net = 1;
	}
	config_destroy(&cfg);
	return 0;
}

/* ---- fxo.conf ---- */

static int fxo_row(ab_t *ab, const char *who, const config_setting_t *list, int i)
{
	static const char *const modes[] = {"tone", "pulse", NULL};
	const char *mode;
	int chan;

	if (conf_fields(who, list, i, "cs", &chan, &mode, NULL))
		return -1;
	if (conf_chan_kind(ab, chan) != ab_dev_type_FXO)
		SU_DEBUG_2(
			("ATTENTION!! [%02d] is not FXO, as in %s.. continue\n", chan, CONF_FXO));
	int m = conf_word(mode, modes);
	if (m >= 0)
		g_config.fxo_prms[chan] = m;
	return 0;
}

static int fxo_init(ab_t *ab)
{
	return conf_chan_table(ab, "fxo_init", CONF_FXO, "fxo_prms", NULL, fxo_row);
}

/* ---- routet.conf ---- */

/* Every IPv4 address of a local interface other than "lo". */
static int self_addrs_get(std::vector<std::string> *addrs)
{
	const char *who = "self_values_init";
	int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0) {
		SU_DEBUG_0(("%s(): %s\n", who, strerror(errno)));
		return -1;
	}

	/* SIOCGIFCONF lists the interfaces that have an IPv4 address; grow
	 * the buffer until the answer leaves room to spare. */
	std::vector<char> buf;
	struct ifconf ifc;
	size_t size = 16 * sizeof(struct ifreq);
	for (;;) {
		buf.assign(size, 0);
		ifc.ifc_len = (int)size;
		ifc.ifc_buf = buf.data();
		if (ioctl(sock, SIOCGIFCONF, &ifc) < 0) {
			SU_DEBUG_0(("%s(): %s\n", who, strerror(errno)));
			close(sock);
			return -1;
		}
		if ((size_t)ifc.ifc_len + sizeof(struct ifreq) <= size || size >= (1u << 20))
			break;
		size *= 2;
	}

	/* one entry per address, so that a second address of an interface
	 * counts too (SIOCGIFADDR would give only its first) */
	int n = ifc.ifc_len / (int)sizeof(struct ifreq);
	for (int i = 0; i < n; i++) {
		const struct ifreq *ifr = &ifc.ifc_req[i];
		char name[IFNAMSIZ + 1];
		char text[INET_ADDRSTRLEN];

		memcpy(name, ifr->ifr_name, IFNAMSIZ);
		name[IFNAMSIZ] = '\0';
		if (!strcmp(name, "lo") || ifr->ifr_addr.sa_family != AF_INET)
			continue;
		struct sockaddr_in sin;
		memcpy(&sin, &ifr->ifr_addr, sizeof(sin));
		if (!inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text)))
			continue;
		addrs->push_back(text);
	}
	close(sock);
	return 0;
}

static int self_values_init(void)
{
	std::vector<std::string> addrs;

	if (self_addrs_get(&addrs))
		return -1;
	route_table_table *rt = &g_config.route_table;
	for (int i = 0; i < rt->count; i++) {
		for (const std::string &a : addrs) {
			if (a == rt->rows[i].ip) {
				g_config.self_number = rt->rows[i].id;
				g_config.self_ip = rt->rows[i].ip;
			}
		}
	}
	if (!g_config.self_ip) {
		SU_DEBUG_0(("%s(): %s\n", "self_values_init",
			    "ERROR: No interfaces found with ip from route table"));
		return -1;
	}
	return 0;
}

/* Row i of an id-keyed table (route table, address book): two strings,
 * the id of the same length as the first row's.  On success *id and *value
 * point into the configuration; -1 after the row's message. */
static int conf_id_row(const char *who, config_setting_t *list, int i, uint8_t *id_len,
		       const char **id, const char **value)
{
	const char *s[2];
	if (conf_fields(who, list, i, "ss", NULL, s, NULL))
		return -1;
	*id = s[0];
	*value = s[1];
	if (!**id || strlen(*id) > 255) {
		conf_bad_row(who, i);
		return -1;
	}
	if (i == 0)
		*id_len = (uint8_t)strlen(*id);
	if (strlen(*id) != *id_len) {
		SU_DEBUG_0(
			("%s(): Wrong id length (%s) in config - must be %d\n", who, *id, *id_len));
		return -1;
	}
	return 0;
}

/* An id-keyed table: the rows of list `key` of `path` in one block of
 * rows of `size` bytes (*rows, *count, *id_len), each filled by `fill` from
 * its id and value.  1 when the file has no such list, -1 after the
 * message of the first fault (the rows read so far stay), else 0. */
static int conf_id_table(const char *who, const char *path, const char *key, size_t size,
			 void **rows, int *count, uint8_t *id_len,
			 int (*fill)(const char *who, void *row, const char *id, const char *value))
{
	config_t cfg;
	int line;

	if (conf_read(&cfg, who, path, &line)) {
		config_destroy(&cfg);
		return -1;
	}
	config_setting_t *list = config_lookup(&cfg, key);
	if (!list) {
		config_destroy(&cfg);
		return 1;
	}
	int n = config_setting_length(list);
	if (n > 0) {
		*rows = calloc((size_t)n, size);
		if (!*rows) {
			conf_nomem(who);
			config_destroy(&cfg);
			return -1;
		}
	}
	*count = n;
	int err = 0;
	for (int i = 0; !err && i < n; i++) {
		const char *id, *value;
		err = conf_id_row(who, list, i, id_len, &id, &value);
		if (!err)
			err = fill(who, (char *)*rows + (size_t)i * size, id, value);
	}
	config_destroy(&cfg);
	return err;
}

static int route_fill(const char *who, void *row, const char *id, const char *ip)
{
	route_record *r = (route_record *)row;
	if (strlen(ip) > CONF_IP_LEN) {
		SU_DEBUG_0(("%s(): Wrong address (%s) in config\n", who, ip));
		return -1;
	}
	r->id = conf_copy(id, r->id_buf, sizeof(r->id_buf));
	if (!r->id) {
		conf_nomem(who);
		return -1;
	}
	snprintf(r->ip, sizeof(r->ip), "%s", ip);
	return 0;
}

static int routet_init(void)
{
	route_table_table *rt = &g_config.route_table;
	void *rows = NULL;
	int r = conf_id_table("routet_init", CONF_ROUTET, "route_table", sizeof(route_record),
			      &rows, &rt->count, &rt->id_len, route_fill);
	rt->rows = (route_record *)rows;
	if (r == 1) {
		g_config.self_ip = g_config.self_ip_buf;
		return 0;
	}
	if (r)
		return -1;
	return self_values_init();
}

/* ---- rtp.conf ---- */

static void audio_defaults(ab_t *)
{
	for (int c = 0; c < KELP_CHANS_MAX; c++)
		memset(&g_config.rtp_prms[c], 0, sizeof(g_config.rtp_prms[c]));
}

static int audio_row(ab_t *, const char *who, const config_setting_t *list, int i)
{
	static const char *const vads[] = {"off", "on", "g711", "CNG_only", "SC_only", NULL};
	const char *vad;
	int chan, n[3]; /* encoder gain, decoder gain, high-pass filter */

	if (conf_fields(who, list, i, "ciisi", &chan, &vad, n))
		return -1;
	rtp_prms_record *r = &g_config.rtp_prms[chan];
	r->enc_gain = n[0];
	r->dec_gain = n[1];
	int v = conf_word(vad, vads);
	if (v >= 0)
		r->vad = v;
	r->hpf = (uint8_t)n[2];
	return 0;
}

static int audio_init(void)
{
	return conf_chan_table(NULL, "audio_init", CONF_RTP, "rtp_prms", audio_defaults, audio_row);
}

/* ---- wlec.conf ---- */

static void wlec_defaults(ab_t *ab)
{
	for (int c = 0; c < KELP_CHANS_MAX; c++) {
		wlec_prms_record *w = &g_config.wlec_prms[c];
		memset(w, 0, sizeof(*w));
		switch (conf_chan_kind(ab, c)) {
		case ab_dev_type_FXO:
			w->mode = 2;
			w->nlp = 0;
			w->w1 = w->w2 = w->w3 = 4;
			break;
		case ab_dev_type_FXS:
			w->mode = 2;
			w->nlp = 1;
			w->w1 = w->w2 = w->w3 = 4;
			break;
		case ab_dev_type_VF:
			w->mode = 1;
			break;
		default:
			break;
		}
	}
}

static int wlec_row(ab_t *, const char *who, const config_setting_t *list, int i)
{
	static const char *const modes[] = {"", "off", "NE", "NFE", NULL};
	static const char *const nlps[] = {"on", "off", NULL};
	const char *s[2]; /* mode, nlp */
	int chan, win[2];

	if (conf_fields(who, list, i, "cssii", &chan, s, win))
		return -1;
	wlec_prms_record *w = &g_config.wlec_prms[chan];
	int m = conf_word(s[0], modes);
	if (m > 0)
		w->mode = m;
	int n = conf_word(s[1], nlps);
	if (n >= 0)
		w->nlp = n;
	w->w1 = win[0];
	w->w2 = win[1];
	/* the canceller's NFE mode has room for at most 8 ms windows */
	if (w->mode == 3) {
		if (w->w1 == 16)
			w->w1 = 8;
		if (w->w2 == 16)
			w->w2 = 8;
	}
	return 0;
}

static int wlec_init(ab_t *ab)
{
	return conf_chan_table(ab, "wlec_init", CONF_WLEC, "wlec_prms", wlec_defaults, wlec_row);
}

/* ---- voicef.conf and hw.conf ---- */

static void voicef_release(void)
{
	for (int c = 0; c < KELP_CHANS_MAX; c++) {
		voice_freq_record *v = &g_config.voice_freq[c];
		conf_release(&v->pair_router, v->pair_router_buf);
		memset(v, 0, sizeof(*v));
	}
}

static void conf_not_vf(int chan, const char *file)
{
	SU_DEBUG_2(("ATTENTION!! [%02d] is not VF, as in %s.. ignore config value\n", chan, file));
}

/* One voicef.conf row; -1 on a fatal error (already logged). */
static int voicef_row(ab_t *ab, const config_setting_t *list, int i)
{
	const char *who = "voicef_init";
	config_setting_t *row = conf_row(list, i, 3 + KELP_CODEC_ELEMS);
	const char *rid = row ? conf_str(row, 1) : NULL;
	int c, p;

	if (!row || !rid || !kelp_codec_row_valid(row, 3)) {
		conf_bad_row(who, i);
		return -1;
	}
	if (conf_chan(who, row, i, &c))
		return -1;
	/* The pair channel is a number; the usual channel text is taken too. */
	const config_setting_t *pe = config_setting_get_elem(row, 2);
	if (pe && config_setting_type(pe) == CONFIG_TYPE_INT) {
		p = config_setting_get_int(pe);
		if (p < 0 || p >= KELP_CHANS_MAX) {
			conf_bad_chan(who, p);
			return -1;
		}
	} else if (conf_chan_text(who, i, conf_str(row, 2), &p)) {
		return -1;
	}

	if (conf_chan_kind(ab, c) != ab_dev_type_VF) {
		conf_not_vf(c, CONF_VOICEF);
		return 0;
	}
	voice_freq_record *vc = &g_config.voice_freq[c];
	if (vc->set) {
		SU_DEBUG_2(("You shouldn`t set params for both pairs!\n"));
		return 0;
	}
	vc->set = 1;
	vc->am_i_caller = 1;
	snprintf(vc->own_chan, sizeof(vc->own_chan), "%02d", c);
	vc->pair_router = conf_copy(rid, vc->pair_router_buf, sizeof(vc->pair_router_buf) - 1);
	if (!vc->pair_router) {
		conf_nomem(who);
		return -1;
	}
	int local = rid[0] == '*' || (g_config.self_number && !strcmp(rid, g_config.self_number));
	if (local)
		conf_release(&vc->pair_router, vc->pair_router_buf);
	snprintf(vc->pair_chan, sizeof(vc->pair_chan), "%02d", p);
	codec_from_setting(row, 3, &vc->codec);

	if (!local)
		return 0;
	if (conf_chan_kind(ab, p) != ab_dev_type_VF) {
		conf_not_vf(p, CONF_VOICEF);
		vc->set = 0;
		return 0;
	}
	voice_freq_record *vp = &g_config.voice_freq[p];
	if (vp != vc) {
		conf_release(&vp->pair_router, vp->pair_router_buf);
		*vp = *vc;
		snprintf(vp->own_chan, sizeof(vp->own_chan), "%02d", p);
		snprintf(vp->pair_chan, sizeof(vp->pair_chan), "%02d", c);
	}
	if (p < c)
		vp->am_i_caller = 0;
	else
		vc->am_i_caller = 0;
	return 0;
}

/* hw.conf: the wire type of each VF port.  An unreadable file changes
 * nothing. */
static int hw_init(ab_t *ab)
{
	static const char *const wires[] = {"4w", "2w", NULL};
	static const char *const uses[] = {"normal", "transit", NULL};
	const char *who = "voicef_init";
	config_t cfg;
	int line;

	/* an unreadable hw.conf is no error and says nothing */
	if (conf_read_file(&cfg, CONF_HW, &line)) {
		config_destroy(&cfg);
		return 0;
	}
	config_setting_t *list = config_lookup(&cfg, "vf_types");
	int count = list ? config_setting_length(list) : 0;
	int err = 0;
	if (count > KELP_CHANS_MAX) {
		SU_DEBUG_1(("%s() Too many channels (%d) in config - max is %d\n", who, count,
			    KELP_CHANS_MAX));
		err = -1;
	}
	for (int i = 0; !err && i < count; i++) {
		const char *s[2]; /* wires, use */
		int c;
		if (conf_fields(who, list, i, "css", &c, s, NULL)) {
			err = -1;
			break;
		}
		if (conf_chan_kind(ab, c) != ab_dev_type_VF) {
			conf_not_vf(c, CONF_HW);
			continue;
		}
		int w = conf_word(s[0], wires);
		int u = conf_word(s[1], uses);
		if (w < 0 || u < 0)
			continue;
		/* 4w normal 0, 2w normal 1, 4w transit 2, 2w transit 3 */
		int type = w + 2 * u;
		g_config.voice_freq[c].vf_type = type;
		ab->pchans[c]->vf_type = type;
	}
	config_destroy(&cfg);
	return err;
}

static int voicef_init(ab_t *ab)
{
	const char *who = "voicef_init";
	config_t cfg;
	int line;

	if (conf_read(&cfg, who, CONF_VOICEF, &line)) {
		config_destroy(&cfg);
		return -1;
	}
	config_setting_t *list = config_lookup(&cfg, "voice_freq");
	if (!list) {
		config_destroy(&cfg);
		return 0;
	}
	int count = config_setting_length(list);
	int err = conf_too_many(who, count);
	for (int i = 0; !err && i < count; i++)
		err = voicef_row(ab, list, i);
	config_destroy(&cfg);
	if (!err)
		err = hw_init(ab);
	if (err)
		voicef_release();
	return err;
}

/* ---- hotline.conf ---- */

static void hotline_release(void)
{
	for (int c = 0; c < KELP_CHANS_MAX; c++) {
		hot_line_record *h = &g_config.hot_line[c];
		conf_release(&h->value, h->value_buf);
	}
}

static int hotline_row(ab_t *ab, const char *who, const config_setting_t *list, int i)
{
	const char *digits;
	int c;

	if (conf_fields(who, list, i, "cs", &c, &digits, NULL))
		return -1;
	int kind = conf_chan_kind(ab, c);
	if (kind != ab_dev_type_FXS && kind != ab_dev_type_FXO) {
		SU_DEBUG_2(
			("ATTENTION!! [%02d] is not FXS or FXO, as in %s.. ignore config value\n",
			 c, CONF_HOTLINE));
		return 0;
	}
	hot_line_record *h = &g_config.hot_line[c];
	conf_release(&h->value, h->value_buf);
	h->value = conf_copy(digits, h->value_buf, sizeof(h->value_buf) - 1);
	if (!h->value) {
		conf_nomem(who);
		return -1;
	}
	h->set = 1;
	return 0;
}

static int hotline_init(ab_t *ab)
{
	int err = conf_chan_table(ab, "hotline_init", CONF_HOTLINE, "hot_line", NULL, hotline_row);
	if (err)
		hotline_release();
	return err;
}

/* ---- addressb.conf ---- */

static void addressb_release(void)
{
	address_book_table *ab = &g_config.address_book;
	for (int i = 0; ab->rows && i < ab->count; i++) {
		conf_release(&ab->rows[i].id, ab->rows[i].id_buf);
		conf_release(&ab->rows[i].value, ab->rows[i].value_buf);
	}
	free(ab->rows);
	memset(ab, 0, sizeof(*ab));
}

static int addressb_fill(const char *who, void *row, const char *id, const char *value)
{
	address_book_record *r = (address_book_record *)row;
	/* id_buf takes ids of at most 4, value_buf values of at most 38 */
	r->id = conf_copy(id, r->id_buf, 5);
	r->value = r->id ? conf_copy(value, r->value_buf, sizeof(r->value_buf) - 1) : NULL;
	if (!r->value) {
		conf_nomem(who);
		return -1;
	}
	return 0;
}

static int addressb_init(void)
{
	address_book_table *book = &g_config.address_book;
	void *rows = NULL;
	int r = conf_id_table("addressb_init", CONF_ADDRESSB, "address_book",
			      sizeof(address_book_record), &rows, &book->count, &book->id_len,
			      addressb_fill);
	book->rows = (address_book_record *)rows;
	if (r == 1) {
		book->count = 0;
		return 0;
	}
	if (r)
		addressb_release();
	return r ? -1 : 0;
}

/* ---- codecs.conf ---- */

/* Fills `list` from the rows of `set`; -1 on a bad row. */
static int codecs_list(const char *who, const config_setting_t *set, codec_record *list)
{
	int count = config_setting_length(set);
	int n = 0;
	for (int i = 0; i < count; i++) {
		const config_setting_t *row = config_setting_get_elem(set, (unsigned)i);
		if (!kelp_codec_row_valid(row, 0)) {
			conf_bad_row(who, i);
			return -1;
		}
		/* one row always stays for the end mark */
		if (n >= KELP_CODECS_MAX - 1) {
			SU_DEBUG_2(("%s(): Too many codecs (%d) in config - max is %d\n", who,
				    count, KELP_CODECS_MAX - 1));
			break;
		}
		codec_from_setting(row, 0, &list[n++]);
	}
	return 0;
}

/* Payload type of the first aLaw row before the list's end, or 0. */
static int codecs_alaw_pt(const codec_record *list)
{
	for (int i = 0; i < KELP_CODECS_MAX && list[i].type != KELP_COD_NONE; i++)
		if (list[i].type == KELP_COD_ALAW)
			return list[i].pt;
	return 0;
}

static int codecs_init(void)
{
	const char *who = "codecs_init";
	config_t cfg;
	int line;

	memset(g_config.int_codecs, 0, sizeof(g_config.int_codecs));
	memset(g_config.sip.ext_codecs, 0, sizeof(g_config.sip.ext_codecs));
	if (conf_read(&cfg, who, CONF_CODECS, &line)) {
		config_destroy(&cfg);
		if (line)
			return -1;
		/* no file: empty lists, and the fax codec is still aLaw */
		g_config.fax.type = KELP_COD_ALAW;
		return 0;
	}
	int err = 0;
	config_setting_t *ints = config_lookup(&cfg, "int_codecs");
	if (!ints) {
		SU_DEBUG_0(("No int_codecs entries in config file"));
		err = -1;
	}
	if (!err)
		err = codecs_list(who, ints, g_config.int_codecs);
	if (!err) {
		config_setting_t *exts = config_lookup(&cfg, "ext_codecs");
		if (!exts)
			g_config.sip.net = 0;
		else
			err = codecs_list(who, exts, g_config.sip.ext_codecs);
	}
	if (!err) {
		g_config.fax.type = KELP_COD_ALAW;
		g_config.fax.int_pt = codecs_alaw_pt(g_config.int_codecs);
		if (g_config.sip.net == 1)
			g_config.fax.ext_pt = codecs_alaw_pt(g_config.sip.ext_codecs);
	}
	config_destroy(&cfg);
	return err;
}

/* ---- load, free, dump ---- */

int kelp_conf_load(ab_t *ab)
{
	int err;

	memset(&g_config, 0, sizeof(g_config));
	snprintf(g_config.self_ip_buf, sizeof(g_config.self_ip_buf), "%s", "127.0.0.1");

	err = main_init(ab);
	if (!err)
		err = fxo_init(ab);
	if (!err)
		err = routet_init();
	if (!err)
		err = audio_init();
	if (!err)
		err = wlec_init(ab);
	if (!err)
		err = voicef_init(ab);
	if (!err)
		err = hotline_init(ab);
	if (!err)
		err = addressb_init();
	if (!err)
		err = codecs_init();
	kelp_conf_dump();
	return err ? -1 : 0;
}

void kelp_conf_free(void)
{
	route_table_table *rt = &g_config.route_table;
	for (int i = 0; rt->rows && i < rt->count; i++)
		conf_release(&rt->rows[i].id, rt->rows[i].id_buf);
	free(rt->rows);
	addressb_release();
	hotline_release();
	voicef_release();
	memset(&g_config, 0, sizeof(g_config));
}

static const char *conf_text(const char *s)
{
	return s ? s : "(null)";
}

static void conf_dump_codecs(const codec_record *list)
{
	for (int i = 0; i < KELP_CODECS_MAX && list[i].type != KELP_COD_NONE; i++) {
		const codec_record *c = &list[i];
		SU_DEBUG_3(("t:%d/sz%d/pt:0x%X__[%d:%d]::[%d:%d:%d:%d]\n", c->type, c->period,
			    (unsigned)c->pt, c->jb_type, c->jb_adapt, (int)(int8_t)c->jb_scaling,
			    c->jb_init, c->jb_min, c->jb_max));
	}
}

void kelp_conf_dump(void)
{
	SU_DEBUG_3(("=========================\n"));
	SU_DEBUG_3(("%s[%s] : ", conf_text(g_config.self_number), conf_text(g_config.self_ip)));
	SU_DEBUG_3(("log["));
	if (g_config.log == -1)
		SU_DEBUG_3(("no] : "));
	else
		SU_DEBUG_3(("%d] : ", g_config.log));
	SU_DEBUG_3(("ports[%d:%d]\n", g_config.rtp_port_first, g_config.rtp_port_last));

	conf_dump_codecs(g_config.int_codecs);

	const sip_account_record *sip = &g_config.sip;
	SU_DEBUG_3(("SIP net : %d\n", sip->net));
	if (sip->net == 1) {
		SU_DEBUG_3(("\tCodecs:\n"));
		conf_dump_codecs(sip->ext_codecs);
		SU_DEBUG_3(("\tRegistRar   : '%s'\n", sip->registrar));
		SU_DEBUG_3(("\tUser_name   : '%s'\n", sip->username));
		SU_DEBUG_3(("\tUser_URI    : '%s'\n", sip->uri));
		SU_DEBUG_3(("\tSIP_channel : '%d'\n", sip->chan));
	}

	const address_book_table *book = &g_config.address_book;
	if (book->count > 0 && book->rows) {
		SU_DEBUG_3(("AddressBook :\n"));
		for (int i = 0; i < book->count; i++)
			SU_DEBUG_3(("\t%d/\"%s\" : %s\n", i + 1, conf_text(book->rows[i].id),
				    conf_text(book->rows[i].value)));
	}

	SU_DEBUG_3(("HotLine :\n"));
	for (int c = 0; c < KELP_CHANS_MAX; c++)
		if (g_config.hot_line[c].set)
			SU_DEBUG_3(("\t%d : %s\n", c, conf_text(g_config.hot_line[c].value)));

	SU_DEBUG_3(("VoiceF :\n"));
	for (int c = 0; c < KELP_CHANS_MAX; c++) {
		const voice_freq_record *v = &g_config.voice_freq[c];
		if (!v->set)
			continue;
		const codec_record *k = &v->codec;
		SU_DEBUG_3(("t%d/s%d/up%d__[%d:%d]::[%d:%d:%d:%d]__", k->type, k->period, k->pt,
			    k->jb_type, k->jb_adapt, k->jb_scaling, k->jb_init, k->jb_min,
			    k->jb_max));
		SU_DEBUG_3(("i%d/id\"%s\":%s:%s/aic_%d\n", c, v->own_chan,
			    conf_text(v->pair_router), v->pair_chan, v->am_i_caller));
	}

	const route_table_table *rt = &g_config.route_table;
	if (rt->count > 0 && rt->rows) {
		SU_DEBUG_3(("RouteTable :\n"));
		for (int i = 0; i < rt->count; i++)
			SU_DEBUG_3(("\t%d/\"%s\" : %s\n", i + 1, conf_text(rt->rows[i].id),
				    rt->rows[i].ip));
	}
	SU_DEBUG_3(("=========================\n"));
}
