// Preloaded into a daemon under test (LD_PRELOAD, KX_HEAP_PROBE=DIR): on
// every connection to DIR/heap.PID it writes the bytes the program holds
// on its heap, as the allocator counts the program's requests (the
// sanitizer's allocator where it is linked in, else malloc's), and closes.
// A leak moves that figure; the allocator's regions, its giving memory
// back, and the sanitizer's redzones and stack records do not.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

typedef size_t (*allocated_fn)();
allocated_fn sanitizer_allocated;
int listen_fd = -1;
sem_t running;

size_t in_use()
{
	if (sanitizer_allocated)
		return sanitizer_allocated();
	struct mallinfo2 mi = mallinfo2();
	return mi.uordblks + mi.hblkhd;
}

void *serve(void *)
{
	sem_post(&running);
	for (;;) {
		int c = accept(listen_fd, nullptr, nullptr);
		if (c < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return nullptr;
		}
		char out[32];
		int n = snprintf(out, sizeof(out), "%zu\n", in_use());
		if (n > 0 && write(c, out, (size_t)n) < 0) {
			// the reader went away: nothing to tell
		}
		close(c);
	}
}

// In each process, its own socket and the thread that answers on it (a
// thread does not survive a fork; the parent's socket is not the child's).
void start()
{
	if (listen_fd >= 0) {
		close(listen_fd);
		listen_fd = -1;
	}
	const char *dir = getenv("KX_HEAP_PROBE");
	if (!dir)
		return;
	struct sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	int n = snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/heap.%d", dir, (int)getpid());
	if (n < 0 || (size_t)n >= sizeof(addr.sun_path)) {
		fprintf(stderr, "heap probe: path too long: %s\n", dir);
		return;
	}
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return;
	unlink(addr.sun_path);
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 4) < 0) {
		fprintf(stderr, "heap probe: cannot listen on %s\n", addr.sun_path);
		close(fd);
		return;
	}
	listen_fd = fd;
	// the program's signals stay with its own threads
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &old);
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t t;
	// a fork while the new thread is still being set up would leave the
	// child with the runtime's locks held: the program goes on once it runs
	if (pthread_create(&t, &attr, serve, nullptr) != 0) {
		close(listen_fd);
		listen_fd = -1;
	} else {
		while (sem_wait(&running) < 0 && errno == EINTR) {
		}
	}
	pthread_attr_destroy(&attr);
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

__attribute__((constructor)) void init()
{
	sem_init(&running, 0, 0);
	sanitizer_allocated =
		(allocated_fn)dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes");
	start();
	pthread_atfork(nullptr, nullptr, start);
}

} // namespace
