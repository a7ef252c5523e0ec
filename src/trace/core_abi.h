/* The core device's trace interface: the request number and the record it carries.
 * C-compatible, so that the updater, the driver stand-in, the probes and the kernel
 * module all take these values from this one place. */
#ifndef QUOR_CORE_ABI_H
#define QUOR_CORE_ABI_H

#define QUOR_CORE_DEVICE_PATH "/dev/quor_core"

/* A record is a 32-bit word that is always 0, then the NUL-terminated text. */
#define QUOR_TRACE_TEXT_SIZE 256
#define QUOR_TRACE_RECORD_SIZE 260

/* _IOC(_IOC_READ, 0xCE, 10, QUOR_TRACE_RECORD_SIZE) */
#define QUOR_IOCTL_TRACE 0x8104CE0AU

#endif
