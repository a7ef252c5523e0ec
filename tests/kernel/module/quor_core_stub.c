// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-in for the board's core driver: a misc device "quor_core" that takes the
 * updater's trace records by ioctl and keeps them, in arrival order, for the test
 * script to read back from the same device.
 *
 * Each record becomes one line of the log, its text escaped so that line ends,
 * backspaces and other control bytes inside a message stay visible: "\n", "\b",
 * "\t", "\\" and "\xHH". A record whose first word is not 0 or whose text has no
 * terminator is refused with EINVAL and logged as a line starting with "!".
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "trace/core_abi.h"

#define QUOR_LOG_SIZE (1024 * 1024)

struct quor_trace_record {
	u32 word;
	char text[QUOR_TRACE_TEXT_SIZE];
};
static_assert(sizeof(struct quor_trace_record) == QUOR_TRACE_RECORD_SIZE);

static char *quor_log;
static size_t quor_log_len;
static bool quor_log_full;
static DEFINE_MUTEX(quor_log_lock);

static void quor_log_put(const char *bytes, size_t count)
{
	if (quor_log_len + count > QUOR_LOG_SIZE) {
		quor_log_full = true;
		return;
	}
	memcpy(quor_log + quor_log_len, bytes, count);
	quor_log_len += count;
}

static void quor_log_escaped(const char *text, size_t len)
{
	static const char hex[] = "0123456789abcdef";
	size_t i;

	for (i = 0; i < len; i++) {
		unsigned char c = text[i];
		char esc[4] = { '\\', 0, 0, 0 };

		switch (c) {
		case '\n': esc[1] = 'n'; quor_log_put(esc, 2); break;
		case '\b': esc[1] = 'b'; quor_log_put(esc, 2); break;
		case '\t': esc[1] = 't'; quor_log_put(esc, 2); break;
		case '\\': esc[1] = '\\'; quor_log_put(esc, 2); break;
		default:
			if (c < 0x20 || c >= 0x7f) {
				esc[1] = 'x';
				esc[2] = hex[c >> 4];
				esc[3] = hex[c & 15];
				quor_log_put(esc, 4);
			} else {
				quor_log_put((const char *)&c, 1);
			}
		}
	}
}

static long quor_trace(const void __user *arg)
{
	struct quor_trace_record *record;
	size_t len;
	long ret = 0;

	record = kmalloc(sizeof(*record), GFP_KERNEL);
	if (!record)
		return -ENOMEM;
	if (copy_from_user(record, arg, sizeof(*record))) {
		kfree(record);
		return -EFAULT;
	}
	len = strnlen(record->text, QUOR_TRACE_TEXT_SIZE);

	mutex_lock(&quor_log_lock);
	if (record->word != 0 || len == QUOR_TRACE_TEXT_SIZE) {
		/* Keep a mark of the refused record so the order of the log still shows it. */
		quor_log_put("!", 1);
		quor_log_escaped(record->text, len);
		ret = -EINVAL;
	} else {
		quor_log_escaped(record->text, len);
	}
	quor_log_put("\n", 1);
	mutex_unlock(&quor_log_lock);

	kfree(record);
	return ret;
}

static long quor_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (cmd != QUOR_IOCTL_TRACE)
		return -ENOTTY;
	return quor_trace((const void __user *)arg);
}

static ssize_t quor_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	ssize_t ret;

	mutex_lock(&quor_log_lock);
	ret = simple_read_from_buffer(buf, count, pos, quor_log, quor_log_len);
	mutex_unlock(&quor_log_lock);
	return ret;
}

/* Any write empties the log, so one scenario's records never mix with the next one's. */
static ssize_t quor_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	mutex_lock(&quor_log_lock);
	quor_log_len = 0;
	quor_log_full = false;
	mutex_unlock(&quor_log_lock);
	return count;
}

static const struct file_operations quor_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = quor_ioctl,
	.compat_ioctl = quor_ioctl,
	.read = quor_read,
	.write = quor_write,
	.llseek = default_llseek,
};

static struct miscdevice quor_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "quor_core",
	.fops = &quor_fops,
	.mode = 0666,
};

static int __init quor_init(void)
{
	int ret;

	quor_log = vmalloc(QUOR_LOG_SIZE);
	if (!quor_log)
		return -ENOMEM;
	ret = misc_register(&quor_misc);
	if (ret)
		vfree(quor_log);
	return ret;
}

static void __exit quor_exit(void)
{
	misc_deregister(&quor_misc);
	if (quor_log_full)
		pr_warn("quor_core: log overflowed, records were dropped\n");
	vfree(quor_log);
}

module_init(quor_init);
module_exit(quor_exit);
MODULE_DESCRIPTION("Trace record sink standing in for the board's core driver");
MODULE_LICENSE("GPL");
