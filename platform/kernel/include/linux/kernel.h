/* printk, formatting and the general helpers of <linux/kernel.h>. */
#ifndef KX_LINUX_KERNEL_H
#define KX_LINUX_KERNEL_H
#include <linux/types.h>
#include <linux/stddef.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/string.h>
#ifdef __cplusplus
#include <stdarg.h>
#include <stdio.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Log-level prefixes joined to a printk format by string-literal concatenation; for example,
   printk(KERN_ERR "x") passes "<3>x". Lower numbers are more severe. */
#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#ifndef __cplusplus
/* In C, the variadic helpers map straight to compiler builtins because no stdarg.h is included;
   C++ takes them from <stdarg.h> above. */
typedef __builtin_va_list va_list;
#define va_start(ap, last) __builtin_va_start(ap, last)
#define va_end(ap) __builtin_va_end(ap)
#define va_arg(ap, type) __builtin_va_arg(ap, type)
#endif

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int vprintk(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
#ifndef __cplusplus
/* Only C builds get these declarations here; C++ builds get them from <stdio.h>. */
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
	__attribute__((format(printf, 3, 0)));
int sscanf(const char *buf, const char *fmt, ...) __attribute__((format(scanf, 2, 3)));
#endif
/* Like snprintf, but returns the number of bytes really written. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

/* Ends the process with a report: the simulated kernel cannot go on. */
void panic(const char *fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
/* BUG() passes the caller's file and line; BUG_ON evaluates c once and calls BUG only when c is
   nonzero. */
void kx_bug(const char *file, int line);
#define BUG() kx_bug(__FILE__, __LINE__)
#define BUG_ON(c)              \
	do {                   \
		if (c)         \
			BUG(); \
	} while (0)
/* A GNU statement expression: it reports the file and line when c is true and yields 0 or 1, so
   callers can write if (WARN_ON(x)) to warn and branch at once. */
#define WARN_ON(c)                                   \
	({                                           \
		int kx_warn_c = !!(c);               \
		if (kx_warn_c)                       \
			kx_warn(__FILE__, __LINE__); \
		kx_warn_c;                           \
	})
void kx_warn(const char *file, int line);

/* Steps back from a member's address to its enclosing struct by subtracting offsetof; ptr must
   really point at that member, since nothing is checked. */
#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#ifndef __cplusplus
/* The chosen argument is evaluated twice, so pass no expressions with side effects; min_t and
   max_t cast both sides to t first, so mixed-signedness operands compare in one type. */
#define min(a, b) ((a) < (b) ? (a) : (b))
#define max(a, b) ((a) > (b) ? (a) : (b))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#endif

#ifdef __cplusplus
}
#endif
#endif
