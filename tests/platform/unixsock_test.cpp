/*
 * Checks the Unix socket helpers: unixsock_addr fills a sockaddr_un, unixsock_listen binds a path
 * (and listens when asked), and unixsock_connect reaches it. A name longer than sun_path can hold
 * is refused by all three with ENAMETOOLONG. Stream and seqpacket sockets round-trip data, a path
 * already present is refused with EADDRINUSE, and a connect to a file nobody listens on fails with
 * ECONNREFUSED or ENOENT. Each failure keeps the lowest free descriptor where it was, and a failed
 * listen also takes its file away.
 */
#include "unixsock.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Makes a fresh directory under /tmp holding one socket named s. The destructor unlinks that file
// first because rmdir fails on a directory that is not empty. An empty dir means mkdtemp failed,
// and each test stops on that.
struct SockDir {
	std::string dir;
	SockDir()
	{
		char tmpl[] = "/tmp/unixsock.XXXXXX";
		const char *d = mkdtemp(tmpl);
		dir = d ? d : "";
	}
	~SockDir()
	{
		unlink((dir + "/s").c_str());
		rmdir(dir.c_str());
	}
};

/* The lowest free descriptor: the same before and after a call that
 * failed shows it left none open. */
int lowest_free_fd()
{
	// open takes the lowest free number, so closing it at once leaves the table unchanged while
	// the number still names the first gap.
	int f = open("/dev/null", O_RDONLY | O_CLOEXEC);
	close(f);
	return f;
}

} // namespace

TEST(Unixsock, PathThatDoesNotFitIsRefused)
{
	struct sockaddr_un sa;
	// sun_path must hold the name and its NUL, so room - 1 characters is the longest name that
	// fits and room characters is one too many.
	const size_t room = sizeof(sa.sun_path);
	std::string fits(room - 1, 'a');
	std::string over(room, 'a');
	socklen_t len = 0;
	ASSERT_EQ(unixsock_addr(fits.c_str(), &sa, &len), 0);
	EXPECT_STREQ(sa.sun_path, fits.c_str());
	EXPECT_EQ(sa.sun_family, AF_UNIX);
	// A null length pointer is accepted, and the address is still filled.
	EXPECT_EQ(unixsock_addr("/x", &sa, nullptr), 0);
	EXPECT_STREQ(sa.sun_path, "/x");
	std::string huge(4096, 'b');
	for (const std::string *p : {&over, &huge}) {
		errno = 0;
		EXPECT_EQ(unixsock_addr(p->c_str(), &sa, &len), -1);
		EXPECT_EQ(errno, ENAMETOOLONG);
		errno = 0;
		EXPECT_EQ(unixsock_listen(p->c_str(), SOCK_STREAM, 4), -1);
		EXPECT_EQ(errno, ENAMETOOLONG);
		errno = 0;
		EXPECT_EQ(unixsock_connect(p->c_str(), SOCK_STREAM), -1);
		EXPECT_EQ(errno, ENAMETOOLONG);
	}
}

TEST(Unixsock, ListenConnectRoundTrip)
{
	SockDir d;
	ASSERT_FALSE(d.dir.empty());
	std::string path = d.dir + "/s";
	for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
		// Each round ends with l closed but its file still present, so it is removed before the
		// next socket type binds the same path.
		unlink(path.c_str());
		int l = unixsock_listen(path.c_str(), type | SOCK_CLOEXEC, 4);
		ASSERT_GE(l, 0) << strerror(errno);
		struct stat st;
		ASSERT_EQ(lstat(path.c_str(), &st), 0);
		EXPECT_TRUE(S_ISSOCK(st.st_mode));
		int c = unixsock_connect(path.c_str(), type | SOCK_CLOEXEC);
		ASSERT_GE(c, 0) << strerror(errno);
		int a = accept(l, nullptr, nullptr);
		ASSERT_GE(a, 0);
		ASSERT_EQ(write(c, "ping", 4), 4);
		char buf[8] = "";
		ASSERT_EQ(read(a, buf, sizeof(buf)), 4);
		EXPECT_EQ(memcmp(buf, "ping", 4), 0);
		close(a);
		close(c);
		/* a file already there is the caller's: bind refuses it */
		errno = 0;
		EXPECT_EQ(unixsock_listen(path.c_str(), type, 4), -1);
		EXPECT_EQ(errno, EADDRINUSE);
		close(l);
	}
}

TEST(Unixsock, BoundWithoutListenerRefusesConnect)
{
	SockDir d;
	ASSERT_FALSE(d.dir.empty());
	std::string path = d.dir + "/s";
	/* a datagram socket bound only: connect reaches it */
	int g = unixsock_listen(path.c_str(), SOCK_DGRAM, 0);
	ASSERT_GE(g, 0) << strerror(errno);
	int c = unixsock_connect(path.c_str(), SOCK_DGRAM);
	ASSERT_GE(c, 0) << strerror(errno);
	ASSERT_EQ(send(c, "x", 1, 0), 1);
	char b;
	EXPECT_EQ(recv(g, &b, 1, 0), 1);
	close(c);
	close(g);
	/* a stream socket file with nobody listening: refused, errno kept */
	unlink(path.c_str());
	// A backlog of 0 followed by an immediate close leaves a stream socket file that nobody
	// listens on.
	int s = unixsock_listen(path.c_str(), SOCK_STREAM, 0);
	ASSERT_GE(s, 0);
	close(s);
	errno = 0;
	EXPECT_EQ(unixsock_connect(path.c_str(), SOCK_STREAM), -1);
	EXPECT_EQ(errno, ECONNREFUSED);
	unlink(path.c_str());
	errno = 0;
	// With the file gone, the error becomes ENOENT instead, so errno tells a dead socket apart
	// from a missing one.
	EXPECT_EQ(unixsock_connect(path.c_str(), SOCK_STREAM), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST(Unixsock, FailuresLeaveNothingBehind)
{
	SockDir d;
	ASSERT_FALSE(d.dir.empty());
	std::string path = d.dir + "/s";
	int before = lowest_free_fd();
	/* listen on a datagram socket fails after bind: the file bind made goes */
	errno = 0;
	EXPECT_EQ(unixsock_listen(path.c_str(), SOCK_DGRAM, 4), -1);
	EXPECT_EQ(errno, EOPNOTSUPP);
	struct stat st;
	EXPECT_NE(lstat(path.c_str(), &st), 0);
	// An unchanged lowest free descriptor shows the socket opened for the failed listen was
	// closed.
	EXPECT_EQ(lowest_free_fd(), before);
	/* bind refused (the file is there), connect refused (nobody there) */
	int g = unixsock_listen(path.c_str(), SOCK_STREAM, 0);
	ASSERT_GE(g, 0);
	close(g);
	// Measured after g is closed, so only the file g left behind stands in the way of the next
	// listen and connect.
	before = lowest_free_fd();
	EXPECT_EQ(unixsock_listen(path.c_str(), SOCK_STREAM, 4), -1);
	EXPECT_EQ(lowest_free_fd(), before);
	EXPECT_EQ(unixsock_connect(path.c_str(), SOCK_STREAM), -1);
	EXPECT_EQ(lowest_free_fd(), before);
}
