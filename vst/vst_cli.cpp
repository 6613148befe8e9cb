/* The command line of the database command: options, then a chain of
 * command words separated by ":" words, committed once at the end. */
#include <getopt.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <new>

#include "vst_int.h"

enum vst_cmd_kind {
	VST_CMD_ONE,    /* word, argument */
	VST_CMD_SSKLS,  /* word, pattern, prefix, delimiter */
	VST_CMD_RENAME, /* word, old key, new key */
	VST_CMD_EDIT,   /* word, ignored argument; runs the program again */
};

struct vst_command {
	const char *word;
	enum vst_cmd_kind kind;
	int (*run)(const char *arg);
	int (*run3)(const char *arg, const char *a2, const char *a3);
	int (*run2)(const char *arg, const char *a2);
};

static const struct vst_command vst_commands[] = {
	{"list", VST_CMD_ONE, cmd_list, NULL, NULL},
	{"ls", VST_CMD_ONE, cmd_list, NULL, NULL},
	{"set", VST_CMD_ONE, cmd_set, NULL, NULL},
	{"get", VST_CMD_ONE, cmd_get, NULL, NULL},
	{"sls", VST_CMD_ONE, cmd_sublist, NULL, NULL},
	{"slist", VST_CMD_ONE, cmd_sublist, NULL, NULL},
	{"sublist", VST_CMD_ONE, cmd_sublist, NULL, NULL},
	{"listrm", VST_CMD_ONE, cmd_listrm, NULL, NULL},
	{"lrm", VST_CMD_ONE, cmd_listrm, NULL, NULL},
	{"listadd", VST_CMD_ONE, cmd_listadd, NULL, NULL},
	{"ladd", VST_CMD_ONE, cmd_listadd, NULL, NULL},
	{"isset", VST_CMD_ONE, cmd_isset, NULL, NULL},
	{"klist", VST_CMD_ONE, cmd_keylist, NULL, NULL},
	{"kls", VST_CMD_ONE, cmd_keylist, NULL, NULL},
	{"sskls", VST_CMD_SSKLS, NULL, cmd_sskeylist, NULL},
	{"del", VST_CMD_ONE, cmd_del, NULL, NULL},
	{"rm", VST_CMD_ONE, cmd_del, NULL, NULL},
	{"edit", VST_CMD_EDIT, NULL, NULL, NULL},
	{"rename", VST_CMD_RENAME, NULL, NULL, cmd_rename},
	{"rn", VST_CMD_RENAME, NULL, NULL, cmd_rename},
	{"create", VST_CMD_ONE, cmd_create, NULL, NULL},
	{"import", VST_CMD_ONE, cmd_import, NULL, NULL},
	{"export", VST_CMD_ONE, cmd_export, NULL, NULL},
};

static const struct vst_command *find_command(const char *word)
{
	for (size_t i = 0; i < sizeof(vst_commands) / sizeof(vst_commands[0]); i++)
		if (strcmp(vst_commands[i].word, word) == 0)
			return &vst_commands[i];
	return NULL;
}

void show_usage(const char *name)
{
	printf("Usage: %s [OPTIONS] ARG [: ARG] \n", name);
	fputs("where  OPTIONS:= l|q|qq|e|c\n"
	      "       ARG := { set pattern=value |\n"
	      "        rm pattern | del pattern |\n"
	      "        isset key |\n"
	      "        list [pattern] | ls [pattern] |\n"
	      "        slist key | sls key |\n"
	      "        klist pattern | kls pattern |\n"
	      "        listrm key | lrm key |\n"
	      "        listadd key_=value | ladd key_=value |\n"
	      "        rename oldkey newkey | rn oldkey newkey |\n"
	      "        create [filename] |\n"
	      "        import [filename] |\n"
	      "        edit }\n",
	      stdout);
}

/* The command (word and argument) that last put a database file in
 * place: import, edit, export onto the database.  Fixed, so that noting it
 * cannot fail short of memory. */
static char last_writer[2 * (VST_ARG_MAX + 1)];
static const char *running_word;
static const char *running_arg;
static int running_publishes;

static void command_start(const char *word, const char *arg)
{
	running_word = word;
	running_arg = arg;
	running_publishes = db_publishes;
}

/* After the command, also when it ended by an exception. */
static void command_end(void)
{
	if (running_word && db_publishes != running_publishes)
		snprintf(last_writer, sizeof(last_writer), "%s%s%s", running_word,
			 running_arg[0] ? " " : "", running_arg);
}

/* Runs the words from i on; the result of the last command that ran,
 * *stopped set when the chain ended early. */
static int run_chain(int argc, char **argv, int i, const char *prog, int *stopped)
{
	int r = 0;
	while (i < argc) {
		const char *word = argv[i++];
		if (word[0] == ':')
			continue;
		const char *arg = "";
		if (i < argc && strcmp(argv[i], ":") != 0)
			arg = argv[i++];
		const struct vst_command *cmd = find_command(word);
		if (!cmd) {
			show_usage(prog);
			if (r == 0) {
				*stopped = 1;
				break;
			}
			i++;
			continue;
		}
		/* edit ignores its argument */
		command_start(word, cmd->kind == VST_CMD_EDIT ? "" : arg);
		switch (cmd->kind) {
		case VST_CMD_SSKLS:
			if (argc - i < 2) {
				r = 0;
				break;
			}
			r = cmd->run3(arg, argv[i], argv[i + 1]);
			i += 2;
			break;
		case VST_CMD_RENAME: {
			const char *newkey = i < argc ? argv[i++] : NULL;
			r = cmd->run2(arg, newkey);
			break;
		}
		case VST_CMD_EDIT:
			r = cmd_edit(prog);
			break;
		case VST_CMD_ONE:
			r = cmd->run(arg);
			break;
		}
		command_end();
		if (r == 0) {
			*stopped = 1;
			break;
		}
		i++;
	}
	return r;
}

int vst_main(int argc, char **argv)
{
	const char *prog = (argc > 0 && argv[0]) ? argv[0] : "vst";
	const char *dbname = NULL;
	int c;

	vstinit();
	last_writer[0] = '\0';
	running_word = NULL;
#ifdef __GLIBC__
	optind = 0; /* full restart, also when called again in one process */
#else
	optind = 1;
#endif
	/* '+': options end at the first word, so that a word such as -q
	 * after a command is its argument. */
	while ((c = getopt(argc, argv, "+qlecf:")) != -1) {
		switch (c) {
		case 'q':
			quotation++;
			break;
		case 'l':
			make_local = 1;
			break;
		case 'e':
			make_export = 1;
			break;
		case 'c':
			need_print_count = 1;
			break;
		case 'f':
			dbname = optarg;
			break;
		default:
			show_usage(prog);
			break;
		}
	}
	openlog("vst", LOG_PERROR, LOG_USER);
	log_to_stderr = 1;
	/* Taken once the log is open, so that a refused name is reported on
	 * standard error too. */
	if (dbname)
		set_dbfilename(dbname);

	/* Refused, never cut. */
	for (int i = optind; i < argc; i++) {
		if (strlen(argv[i]) > VST_ARG_MAX) {
			syslog(LOG_ERR, "Error: argument longer than %d characters: %.40s...\n",
			       VST_ARG_MAX, argv[i]);
			return 1;
		}
	}

	if (optind >= argc)
		show_usage(prog);
	int r = 0;
	int stopped = 0;
	try {
		r = run_chain(argc, argv, optind, prog, &stopped);
	} catch (const std::bad_alloc &) {
		/* as a failed command: nothing is committed */
		syslog(LOG_ERR, "Error: out of memory\n");
		command_end();
		r = 0;
		stopped = 1;
	}

	int publishes = db_publishes;
	int committed = 1;
	if (!stopped && r && need_write)
		committed = db_write(1);
	/* An earlier commit of the run (import, edit, export onto the
	 * database) may hold all of it already: the final commit only puts
	 * that into the backup copy too. */
	int kept = 0;
	if (last_writer[0] && db_publishes == publishes && (!r || !committed)) {
		int holds = db_holds_table();
		kept = r && holds;
		if (!committed || !holds)
			db_report_written(last_writer, holds);
	}
	int done = r && (committed || kept);
	if (!done)
		db_remove_made();
	db_close();
	/* Output that did not get out is a failure too (a full disk, a closed
	 * pipe). */
	int printed = 1;
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("stdout");
		printed = 0;
	}
	return (done && printed) ? 0 : 1;
}
