// What the IDE driver calls of its own parts that are not built yet. Each
// stand-in keeps its final name and signature; its tag says what the real
// one does (`make standins` lists them).
#include <tamro/ide.h>

extern "C" {

// STANDIN ide_add_generic_settings: adds the drive's named settings (io_32bit, keepsettings,
// nice1, pio_mode, slow, unmaskirq, using_dma, ide_scsi) that the setting
// ioctls and /proc/ide read and write. Now: no settings list; the drive
// ioctls that need one fall through to the subdriver.
void ide_add_generic_settings(ide_drive* drive) {}

} // extern "C"
