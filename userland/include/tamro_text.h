/* Reading the texts of /proc in the t_proc* programs: a file read whole,
 * lines found by their start, every line checked, a stat record. */
#ifndef TAMRO_TEXT_H
#define TAMRO_TEXT_H
#include <abi/stat.h>

/* A failed call's result, -errno for -1. */
long err_of(long r);
#define CHECK_ERR(call, e) CHECK_EQ(err_of(call), -(e))

#define TEXT_MAX 16384
/* The last text read_text read. */
extern char text[TEXT_MAX];
/* The whole file through reads of step bytes into out (TEXT_MAX bytes,
 * the text ended by a 0); its length or the error. */
long read_in_steps(const char* path, char* out, long step);
/* The whole file into text, 4096 bytes a read. */
long read_text(const char* path);

int starts_with(const char* s, const char* prefix);
/* Whether text holds part anywhere. */
int contains(const char* text, const char* part);
/* The line of t that starts with prefix, or null. */
const char* line_of(const char* t, const char* prefix);
/* Whether a line of t starts with line (a whole line when it ends in a
 * newline). */
int has_line(const char* t, const char* line);
/* Every line of t ends in a newline and has the shape check accepts. */
int lines_ok(const char* t, int (*check)(const char* line, int len));

/* Prints the best of five open+read+close and of five lseek+read of
 * path, in instructions (the test clock's own cost taken out). */
void read_speed(const char* path);

/* The stat record of path (following a link or not); mode 0 when there is
 * none, its other fields all ones. */
struct stat_record st_of(const char* path, int follow);

#endif
