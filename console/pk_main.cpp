/* portkeepd: process frame, settings, ports and the main loop. */
#include "portkeepd.h"
#include "stdfd.h"
#include "sysroot.h"
#include "unixsock.h"
#include "vst.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <vector>

static char pid_path[512];
static char sock_path[512];
/* a port whose read failed (hang-up) sits out of the wait set until then */
static time_t port_retry[PK_MAX_PORTS];
/* when each client slot was filled: a client that sends no request in
 * time is dropped, so idle connections cannot hold every slot */
#define PK_CLIENT_IDLE_S 5
static time_t client_since[PK_MAX_CLIENTS];

static std::vector<char> port_read_buf;

/* seconds that a change of the wall clock cannot move */
static time_t mono_now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec;
}

void handler(int signal)
{
	(void)signal;
	pk_stop = 1;
}

/* Between tries of the database lock: the stop is let in only while
 * sleeping here, so that one that came before the wait is not missed. */
static int lock_wait(void)
{
	struct timespec tmo = {0, 20 * 1000000L};
	ppoll(NULL, 0, &tmo, pk_wait_mask);
	return pk_stop;
}

/* The start command waits until its daemon serves.  Returns 1 when it
 * does, 0 when it ended first, -1 when the start command was stopped:
 * the daemon is stopped too.  Unless it serves, the daemon has ended on
 * return: the end of the pipe comes as soon as it closes its side, which
 * it does when it serves. */
static int wait_ready(int fd, pid_t daemon)
{
	char c;
	struct pollfd pfd = {fd, POLLIN, 0};
	/* the handled signals come in here only */
	ppoll(&pfd, 1, NULL, pk_wait_mask);
	if (!pk_stop && read(fd, &c, 1) == 1)
		return 1;
	if (pk_stop)
		kill(daemon, SIGTERM);
	while (waitpid(daemon, NULL, 0) < 0 && errno == EINTR) {
	}
	return pk_stop ? -1 : 0;
}

int init_port(const char *name)
{
	char dev[256];
	char path[512];
	snprintf(dev, sizeof(dev), "/dev/%s", name);
	size_t len = strlen(name);
	if (len == 0)
		return 0;
	int n;
	if (len >= 2 && isdigit((unsigned char)name[len - 2]))
		n = (name[len - 2] - '0') * 10 + (name[len - 1] - '0');
	else
		n = name[len - 1] - '0';
	if (n < 0 || n >= PK_MAX_PORTS)
		return 0;
	port_info *p = &ports[n];

	/* O_NOCTTY: a console must never become our controlling terminal;
     * O_NONBLOCK stays: opening must not wait for carrier, and a console
     * that does not read (or is held by CRTSCTS) must not block a write */
	if (!sysroot_path(dev, path, sizeof(path)))
		path[0] = '\0';
	p->fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
	if (p->fd < 0) {
		p->fd = -1;
		return 0;
	}

	struct termios tio;
	if (tcgetattr(p->fd, &tio) == 0) {
		tio.c_iflag &= ~(ICRNL | IXON | IXANY | IXOFF);
		tio.c_oflag |= ONLCR;
		tio.c_cflag |= HUPCL | CRTSCTS;
		/* ISIG off: ^C, ^\ and ^Z from the equipment are output to keep,
         * not signals that flush what it sent before them */
		tio.c_lflag &= ~(ICANON | ECHO | ECHONL | ECHOCTL | ISIG);
		tio.c_cc[VMIN] = 1;
		tio.c_cc[VTIME] = 0;
		tcsetattr(p->fd, TCSANOW, &tio);
	}

	p->buf = (char *)malloc((size_t)buf_size);
	if (!p->buf) {
		close(p->fd);
		p->fd = -1;
		return 0;
	}
	p->read_idx = p->write_idx = 0;
	p->esc_state = 0;
	p->last_line[0] = '\0';
	return 0;
}

int load_params(void)
{
	char key[64];
	char *value = NULL;

	vstinit();
	buf_size = PK_DEFAULT_BUF_SIZE;
	int found = vst_appget("sys_demon_buf_size", &value);
	/* the first lookup waits for the database lock, which a stop ends: no
	 * lookup may wait again */
	if (pk_stop) {
		db_close();
		return 0;
	}
	if (found == 1 && value) {
		int n = pk_parse_buf_size(value);
		if (n > 0)
			buf_size = n;
	}
	iface_name[0] = '\0';
	/* without the key the lookup buffer still holds the previous value */
	if (vst_appget("sys_demon_iface_name", &value) >= 1 && value &&
	    pk_parse_iface(value, iface_name, sizeof(iface_name)) == 0) {
		for (int n = 0; n < PK_MAX_PORTS; n++) {
			snprintf(key, sizeof(key), "sys_demon_%s%i_enable", iface_name, n);
			if (vst_appget(key, &value) != 1 || !value)
				continue;
			if (atoi(value) != 1)
				continue;
			char name[32];
			snprintf(name, sizeof(name), "%s%i", iface_name, n);
			init_port(name);
		}
	}
	db_close();
	port_read_buf.resize((size_t)buf_size);
	return 0;
}

void close_port(int n)
{
	port_info *p = &ports[n];
	if (p->fd != -1) {
		/* output a console never took would hold the close for the
         * port's closing wait (30 s on a serial port) */
		tcflush(p->fd, TCOFLUSH);
		close(p->fd);
	}
	p->fd = -1;
	pk_ring_clear(p);
	free(p->buf);
	p->buf = NULL;
}

void close_all_ports(void)
{
	for (int n = 0; n < PK_MAX_PORTS; n++)
		close_port(n);
}

void close_all_sock(void)
{
	if (sock != -1) {
		close(sock);
		sock = -1;
		unlink(sock_path);
	}
	for (int i = 0; i < PK_MAX_CLIENTS; i++) {
		if (sockets[i] != -1)
			close(sockets[i]);
		sockets[i] = -1;
	}
	pk_out_close_all();
}

/* Returns 0, or -1 with the failing step reported on standard error. */
int init_socket(void)
{
	struct sockaddr_un addr;
	if (unixsock_addr(sock_path, &addr, NULL) < 0) {
		fprintf(stderr, "portkeepd: socket path too long: %s\n", sock_path);
		return -1;
	}
	int fd = unixsock_listen(sock_path, SOCK_STREAM | SOCK_NONBLOCK, PK_MAX_CLIENTS);
	if (fd < 0) {
		fprintf(stderr, "portkeepd: bind %s: %s\n", sock_path, strerror(errno));
		return -1;
	}
	sock = fd;
	return 0;
}

/* Reads the pid in the file as "%i" does; 0 when there is none. */
static int read_pid(int fd)
{
	char text[64];
	ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
	if (n <= 0)
		return 0;
	text[n] = '\0';
	char *end;
	errno = 0;
	long pid = strtol(text, &end, 0);
	if (end == text || errno || pid <= 0 || pid > INT32_MAX)
		return 0; /* 0 or a negative number would name process groups */
	return (int)pid;
}

/* Takes the pid file.  Returns 1 when this start owns it, 0 when another
 * instance runs, -1 on error (reported).  The file stays flock()ed for the
 * life of the process, so a start that finds it can tell a live owner even
 * before the pid is written. */
static int take_pid_file(void)
{
	for (int tries = 0; tries < 20; tries++) {
		int fd = open(pid_path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
		if (fd >= 0) {
			if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
				/* someone opened our new file and holds it: it is theirs */
				close(fd);
				continue;
			}
			/* a stale-file check of another start may have removed it
             * before we locked it */
			struct stat a, b;
			if (fstat(fd, &a) < 0 || stat(pid_path, &b) < 0 || a.st_dev != b.st_dev ||
			    a.st_ino != b.st_ino) {
				close(fd);
				continue;
			}
			fchmod(fd, 0644);
			lock_file = fd;
			return 1;
		}
		if (errno != EEXIST) {
			fprintf(stderr, "portkeepd: %s: %s\n", pid_path, strerror(errno));
			return -1;
		}
		fd = open(pid_path, O_RDONLY | O_CLOEXEC);
		if (fd < 0) {
			if (errno == ENOENT)
				continue;
			fprintf(stderr, "portkeepd: %s: %s\n", pid_path, strerror(errno));
			return -1;
		}
		int locked = flock(fd, LOCK_EX | LOCK_NB) < 0;
		int pid = read_pid(fd);
		if (pid && v)
			printf("file locked by process with pid=%i\n", pid);
		if (locked || (pid && kill(pid, 0) == 0)) {
			close(fd);
			return 0;
		}
		if (pid && v)
			printf("this process does not exist!!\n");
		/* stale: remove it only while it is still the file we checked */
		struct stat a, b;
		if (fstat(fd, &a) == 0 && stat(pid_path, &b) == 0 && a.st_dev == b.st_dev &&
		    a.st_ino == b.st_ino) {
			unlink(pid_path);
			unlink(sock_path);
		}
		close(fd);
	}
	fprintf(stderr, "portkeepd: cannot take %s\n", pid_path);
	return -1;
}

static void remove_pid_file(void)
{
	if (lock_file != -1) {
		unlink(pid_path);
		close(lock_file);
		lock_file = -1;
	}
}

static void accept_clients(void)
{
	for (;;) {
		/* non-blocking: a client that stops reading must not hold the
         * daemon (its reply waits in pk_out_serve) */
		int fd = accept4(sock, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		if (fd >= FD_SETSIZE) {
			close(fd);
			continue;
		}
		int slot = -1;
		if (numsock < PK_MAX_CLIENTS) {
			slot = numsock++;
		} else {
			for (int i = 0; i < PK_MAX_CLIENTS; i++) {
				if (sockets[i] == -1) {
					slot = i;
					break;
				}
			}
		}
		if (slot < 0) {
			close(fd); /* every slot busy: not served */
			continue;
		}
		sockets[slot] = fd;
		client_since[slot] = mono_now();
	}
}

static void drop_idle_clients(void)
{
	time_t now = mono_now();
	for (int i = 0; i < PK_MAX_CLIENTS; i++) {
		if (sockets[i] != -1 && now - client_since[i] >= PK_CLIENT_IDLE_S) {
			close(sockets[i]);
			sockets[i] = -1;
		}
	}
}

static void read_port(int n)
{
	port_info *p = &ports[n];
	struct pollfd pfd = {p->fd, POLLIN, 0};
	if (poll(&pfd, 1, 0) <= 0)
		return;
	if (!(pfd.revents & POLLIN)) {
		port_retry[n] = mono_now() + 1;
		return;
	}
	char *data = port_read_buf.data();
	ssize_t got = read(p->fd, data, (size_t)buf_size);
	if (got <= 0) {
		if (got == 0 || (errno != EINTR && errno != EAGAIN))
			port_retry[n] = mono_now() + 1;
		return;
	}
	int len = (int)got;
	int skip = pk_echo_skip(p, data, len);
	if (v)
		printf("from port readed (%i byte): ", len);
	for (int i = skip; i < len; i++) {
		if (v) {
			printf("%x", (int)(signed char)data[i]);
			if (isalnum((unsigned char)data[i]) || data[i] == '_')
				printf("[%c]", data[i]);
			printf(" ");
		}
		if (out(data[i], p) == 1)
			buff_add(p, data[i]);
	}
	if (v) {
		printf("\n");
		fflush(stdout);
	}
}

/* The traffic dump goes out through here, with a stop let in: standard
 * output that is not read (a pipe, ^S on a terminal) must not keep the
 * daemon from ending.  A stop that comes between the check and the write
 * is seen at the next one. */
static ssize_t dump_write(void *cookie, const char *buf, size_t len)
{
	(void)cookie;
	sigset_t held;
	size_t done = 0;
	int failed = 0;
	sigprocmask(SIG_SETMASK, pk_wait_mask, &held);
	while (done < len && !pk_stop && !failed) {
		ssize_t n = write(STDOUT_FILENO, buf + done, len - done);
		if (n > 0)
			done += (size_t)n;
		else if (n == 0 || errno != EINTR)
			failed = 1;
	}
	sigprocmask(SIG_SETMASK, &held, NULL);
	/* what a stop cuts off is dropped */
	if (pk_stop)
		return (ssize_t)len;
	return failed ? -1 : (ssize_t)len;
}

static void dump_open(void)
{
	cookie_io_functions_t io = {NULL, dump_write, NULL, NULL};
	FILE *dump = fopencookie(NULL, "w", io);
	if (dump)
		stdout = dump;
	setvbuf(stdout, NULL, _IOLBF, 0);
}

int loop(const sigset_t *waitmask)
{
	while (!pk_stop) {
		fd_set ready;
		FD_ZERO(&ready);
		int maxfd = sock;
		FD_SET(sock, &ready);
		time_t now = mono_now();
		for (int n = 0; n < PK_MAX_PORTS; n++) {
			if (ports[n].fd == -1 || port_retry[n] > now)
				continue;
			FD_SET(ports[n].fd, &ready);
			if (ports[n].fd > maxfd)
				maxfd = ports[n].fd;
		}
		for (int i = 0; i < PK_MAX_CLIENTS; i++) {
			if (sockets[i] == -1)
				continue;
			FD_SET(sockets[i], &ready);
			if (sockets[i] > maxfd)
				maxfd = sockets[i];
		}
		fd_set writable;
		FD_ZERO(&writable);
		pk_out_fds(&writable, &maxfd);
		struct timespec tmo = {1, 0};
		int r = pselect(maxfd + 1, &ready, &writable, NULL, &tmo, waitmask);
		if (pk_stop)
			break;
		if (r < 0) {
			FD_ZERO(&ready);
			FD_ZERO(&writable);
		}
		/* slots accepted now are not in `ready`: their fds were free */
		accept_clients();
		pk_out_serve(&writable);
		read_from_sockets(&ready);
		for (int n = 0; n < PK_MAX_PORTS && !pk_stop; n++) {
			if (ports[n].fd != -1 && FD_ISSET(ports[n].fd, &ready))
				read_port(n);
		}
		drop_idle_clients();
	}
	return 0;
}

static void shutdown_all(void)
{
	close_all_ports();
	close_all_sock();
	remove_pid_file();
}

int main(int argc, char **argv)
{
	if (stdfd_fill("portkeepd"))
		return 1;
	(void)argv;
	int ready_fd = -1;

	v = argc > 1;
	for (int n = 0; n < PK_MAX_PORTS; n++)
		ports[n].fd = -1;
	if (!sysroot_path(PK_PID_PATH, pid_path, sizeof(pid_path)) ||
	    !sysroot_path(PK_SOCKET_PATH, sock_path, sizeof(sock_path))) {
		fprintf(stderr, "portkeepd: path too long\n");
		return 1;
	}
	if (v)
		dump_open();

	/* a client that closes early must not kill us */
	signal(SIGPIPE, SIG_IGN);
	/* handlers only set a flag; the loop sees it atomically in pselect */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	/* no SA_RESTART: where a stop is let in outside the loop's waits (the
	 * dump), it must end the call */
	sa.sa_flags = 0;
	static sigset_t waitmask;
	sigset_t block;
	sigemptyset(&block);
	sigaddset(&block, SIGTERM);
	sigaddset(&block, SIGINT);
	sigprocmask(SIG_BLOCK, &block, &waitmask);
	sigdelset(&waitmask, SIGTERM);
	sigdelset(&waitmask, SIGINT);
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	pk_wait_mask = &waitmask;

	int owned = take_pid_file();
	if (owned == 0)
		return 0;
	if (owned < 0)
		return 1;

	/* bound before detaching, so a failure still reaches the caller */
	if (init_socket() < 0) {
		remove_pid_file();
		return 1;
	}

	if (!v) {
		char null_path[512];
		int null_fd = -1;
		if (sysroot_path("/dev/null", null_path, sizeof(null_path)))
			null_fd = open(null_path, O_RDWR);
		if (null_fd < 0) {
			fprintf(stderr, "portkeepd: /dev/null: %s\n", strerror(errno));
			close_all_sock();
			remove_pid_file();
			return 1;
		}
		/* the start returns once the ports are open and requests are
         * served, so start-up scripts and clients need not poll */
		int ready[2];
		if (pipe(ready) < 0) {
			perror("portkeepd: pipe");
			close_all_sock();
			remove_pid_file();
			return 1;
		}
		fflush(NULL);
		pid_t pid = fork();
		if (pid < 0) {
			perror("portkeepd: fork");
			close_all_sock();
			remove_pid_file();
			return 1;
		}
		if (pid > 0) {
			close(ready[1]);
			char text[32];
			int len = snprintf(text, sizeof(text), "%i\n", (int)pid);
			if (ftruncate(lock_file, 0) < 0 ||
			    pwrite(lock_file, text, (size_t)len, 0) != len)
				perror("portkeepd: pid file");
			int started = wait_ready(ready[0], pid);
			if (started != 1) {
				fprintf(stderr, started < 0
							? "portkeepd: start stopped\n"
							: "portkeepd: daemon ended during start\n");
				unlink(pid_path);
				_exit(1);
			}
			_exit(0);
		}
		close(ready[0]);
		ready_fd = ready[1];
		setsid();
		if (chdir("/") < 0) {
			/* nothing to report to: keep running where we are */
		}
		dup2(null_fd, 0);
		dup2(null_fd, 1);
		dup2(null_fd, 2);
		if (null_fd > 2)
			close(null_fd);
	}

	/* the wait for the database lock has no time limit, but a stop ends
	 * it, whenever it came */
	db_set_lock_wait(lock_wait);
	load_params();
	/* stopped during the start: the start command says the daemon ended */
	if (ready_fd != -1 && !pk_stop) {
		if (write(ready_fd, "1", 1) != 1) {
			/* the parent is gone; nobody waits for us */
		}
		close(ready_fd);
	}
	loop(&waitmask);
	shutdown_all();
	return 0;
}
