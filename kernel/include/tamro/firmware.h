// Loading a whole file (a device's firmware) into kernel memory.
#ifndef _TAMRO_FIRMWARE_H
#define _TAMRO_FIRMWARE_H

#define FIRMWARE_MAX_SIZE 131072 // bytes, inclusive

extern "C" {
// Reads the file at path (a kernel string) into fresh vmalloc memory,
// stored in *result; the caller vfrees it. Returns the file's length, or
// 0 with nothing allocated and *result untouched (the reason is logged).
// Process context: it sleeps.
[[nodiscard]] int mod_firmware_load(const char* path, char** result);
}

#endif
