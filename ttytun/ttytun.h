/* Serial tunnel: one serial port carried over TCP to a peer ttytun.
 *
 * Layers: named descriptors (iobase), process utilities, TCP sockets and
 * the serial port.  Every failure is logged to the system log; functions
 * that call fail() do not return on failure.
 */
#ifndef KX_TTYTUN_H
#define KX_TTYTUN_H

#include <stddef.h>
#include <stdint.h>
#include <poll.h>
#include <sys/types.h>
#include <termios.h>

/* modem_state_byte: one report on the state connection */
#define MS_DTR 0x01
#define MS_DSR 0x02
#define MS_RTS 0x04
#define MS_CTS 0x08
#define MS_CD 0x10
#define MS_RI 0x20
#define MS_ALL 0x3f

/* What each role reports of its sample. */
#define MS_MASK_DCE 0x01
#define MS_MASK_DTE 0x32

/* A descriptor with a printable name. */
struct iobase {
	char *name;
	int32_t fd;
};

struct iobase *iobase_create(void);
void iobase_open(struct iobase *b, const char *name, int fd);
void iobase_close(struct iobase *b);
void iobase_delete(struct iobase *b);
/* A read and a write that do not wait: IOBASE_AGAIN when the descriptor
 * has no bytes or no room now; errors are logged and give -1. */
#define IOBASE_AGAIN (-2)
ssize_t iobase_read(struct iobase *b, void *buf, size_t size);
ssize_t iobase_write_now(struct iobase *b, const void *data, size_t len);
/* These wait until the descriptor takes bytes. */
ssize_t iobase_write(struct iobase *b, const void *data, size_t len);
ssize_t iobase_write_all(struct iobase *b, const void *data, size_t len);

/* Process utilities. */
void fail(void) __attribute__((noreturn));
void setup_sighandler(void (*handler)(int), int signum);
void *xmalloc(size_t size);
void *xzmalloc(size_t size);
char *xstrdup(const char *text);
void onexit(void (*function)(int, void *), void *arg);
void make_pidfile(const char *path);
void rm_pidfile(const char *path);

/* Signals: the installed handler (sig_record) only records a signal.  The
 * handled signals stay blocked except inside sig_poll, the one wait of the
 * program (poll, accept, connect, reads and writes, the restart delay), so
 * a signal is seen within one wait and never lost before one begins.
 * sig_poll runs sig_action for each recorded signal before it returns. */
extern void (*sig_action)(int signum);
void sig_record(int signum);
/* ppoll with the handled signals let through; timeout_ms < 0 waits
 * without a limit.  Returns as poll does (-1 with EINTR after a signal). */
int sig_poll(struct pollfd *fds, nfds_t nfds, int timeout_ms);
/* Waits until ms have passed, whatever signals come meanwhile. */
void sig_sleep_ms(long ms);

/* Life cycle shared by the objects that hold one iobase as their first
 * member (tcp_socket, tty): created zeroed with an empty iobase and the
 * owner's exit-time deleter registered; freed after the owner's close. */
void *iobase_owner_create(size_t size, void (*deleter)(int, void *));
void iobase_owner_free(void *owner);

struct tcp_socket {
	struct iobase *iobase;
};

struct tcp_socket *socket_create(void);
void socket_delete(struct tcp_socket *s);
void socket_close(struct tcp_socket *s);
int socket_connect(struct tcp_socket *s, const char *host, const char *service);
void socket_bind(struct tcp_socket *s, const char *host, const char *service);
struct tcp_socket *socket_accept(struct tcp_socket *s);
void socket_set_ip_tos(struct tcp_socket *s, int tos);
void socket_set_linger(int fd, int seconds, const char *prefix);
char *socket_make_name(const char *host, const char *service);

struct tty {
	struct iobase *iobase;
	struct termios saved;
	uint8_t last_sent;
	uint8_t sent;
};

struct tty *tty_create(void);
void tty_delete(struct tty *t);
void tty_open(struct tty *t, const char *path);
void tty_close(struct tty *t);
int tty_set_raw(struct tty *t);
int tty_get_modem_state(struct tty *t, uint8_t *byte);
int tty_set_modem_state(struct tty *t, uint8_t byte);
void tty_log_modem_state(const char *prefix, uint8_t byte);
int tty_get_tiocm(struct tty *t);
void tty_unlock(const char *path);

/* Line-word conversions behind the two calls above. */
uint8_t tty_tiocm_to_state(int tiocm);
int tty_state_to_tiocm(int tiocm, uint8_t byte);

#endif
