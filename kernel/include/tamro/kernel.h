#ifndef _TAMRO_KERNEL_H
#define _TAMRO_KERNEL_H
#include <stdarg.h>
#include <tamro/compiler.h>
#include <tamro/types.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

// The kernel log ring; the emulator's log view reads these four by name.
#define LOG_BUF_LEN 16384
#define LOG_BUF_MASK (LOG_BUF_LEN - 1)

// printk formats into a 1024-byte line buffer; the first 3 bytes are kept
// free for a priority prefix, so a message is cut to PRINTK_TEXT_MAX bytes.
#define PRINTK_BUF_LEN 1024
#define PRINTK_PREFIX_ROOM 3
#define PRINTK_TEXT_MAX (PRINTK_BUF_LEN - PRINTK_PREFIX_ROOM - 1)

// Log operations of the log system call (and of /proc/kmsg: 0, 1, 2).
#define SYSLOG_CLOSE 0
#define SYSLOG_OPEN 1
#define SYSLOG_READ 2
#define SYSLOG_READ_ALL 3
#define SYSLOG_READ_CLEAR 4
#define SYSLOG_CLEAR 5
#define SYSLOG_CONSOLE_OFF 6
#define SYSLOG_CONSOLE_ON 7
#define SYSLOG_CONSOLE_LEVEL 8

struct notifier_block;

extern "C" {
int printk(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
__noreturn void panic(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

extern char log_buf[LOG_BUF_LEN];
extern unsigned long log_oldest;   // index of the oldest byte, never wrapped
extern unsigned long log_count;    // bytes held, at most LOG_BUF_LEN
extern unsigned long log_readable; // bytes written since the last clear
// Readers of the log (syslog reads, /proc/kmsg) sleep here until it holds some.
extern struct wait_queue_head log_readers;

// A message of level L reaches the consoles when L < console_loglevel.
extern int console_loglevel;      // 7; "debug" makes it 10, an oops 15
extern int default_msg_level;     // 4: level of a line without a prefix
extern int min_console_level;     // 1: the floor of syslog types 6 and 8
extern int default_console_level; // 7: restored by syslog type 7

// Seconds before a panic reboots; 0 stays halted.
extern int panic_reboot_delay;
// Called in order by panic; a result with bit 0x8000 ends the walk.
extern notifier_block* panic_notifier_list;

int syslog_control(int type, char* buf, int len);
long sys_syslog(long type, long buf, long len); // system call 4103

int console_option(char* rest);       // "console="
int panic_timeout_option(char* rest); // "panic="
}

#endif
