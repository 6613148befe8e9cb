/* Doubly linked circular lists. */
#ifndef KX_LINUX_LIST_H
#define KX_LINUX_LIST_H
#include <linux/stddef.h>

/* A head is itself a node, and an empty list's head points to itself both ways. */
struct list_head {
	struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name)     \
	{                        \
		&(name), &(name) \
	}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *l)
{
	l->next = l;
	l->prev = l;
}

/* Inserts n right after head, so repeated list_add gives LIFO order; list_add_tail inserts before
   head, giving FIFO order. */
static inline void list_add(struct list_head *n, struct list_head *head)
{
	n->next = head->next;
	n->prev = head;
	head->next->prev = n;
	head->next = n;
}

static inline void list_add_tail(struct list_head *n, struct list_head *head)
{
	n->next = head;
	n->prev = head->prev;
	head->prev->next = n;
	head->prev = n;
}

/* Unlinks e and points it at itself, so list_empty(e) then holds and a second delete changes
   nothing; that is why list_del_init can be the same operation. */
static inline void list_del(struct list_head *e)
{
	e->prev->next = e->next;
	e->next->prev = e->prev;
	e->next = e;
	e->prev = e;
}

#define list_del_init(e) list_del(e)

static inline int list_empty(const struct list_head *head)
{
	return head->next == head;
}

#define list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
/* Fetches n before the body runs, so the body may list_del pos; plain list_for_each would then
   follow pos->next back to pos forever. */
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#endif
