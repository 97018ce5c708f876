// /proc/ide in a run with the IDE disk (the boot word "ktest=ide_"): the
// subdriver's files come and go with the subdriver, and the drive's
// "driver" file tells which is bound.
#include <ktest.h>
#include <tamro/ide.h>
#include <tamro/ide_proc.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

extern "C" ide_driver idedisk_driver;

namespace {

proc_entry* child(proc_entry* dir, const char* name)
{
    for (proc_entry* e = dir ? dir->subdir : nullptr; e; e = e->next)
        if (!strcmp(e->name, name))
            return e;
    return nullptr;
}

// The whole text of an entry, read through its procedure.
const char* text_of(proc_entry* e)
{
    static char page[4096];
    char* start = nullptr;
    int eof = 0;
    memset(page, 0, sizeof page);
    if (!e || !e->read_proc)
        return "";
    int n = e->read_proc(page, &start, 0, 3072, &eof, e->data);
    if (!start || n < 0)
        return "";
    start[n] = 0;
    return start;
}

} // namespace

KTEST(ide_proc_files_follow_the_subdriver)
{
    ide_drive* drive = get_info_ptr(MKDEV(3, 0));
    if (!strstr(saved_boot_line, "ktest=ide") || !drive)
        return;
    proc_entry* dir = (proc_entry*)drive->proc_dir;
    KEXPECT_TRUE(dir && child(proc_ide_root, "ide0") && child(proc_ide_root, "hda"));
    KEXPECT_TRUE(child(dir, "capacity") && child(dir, "geometry") && child(dir, "smart_values"));
    KEXPECT_STREQ(text_of(child(dir, "driver")), "ide-disk version 1.09\n");
    KEXPECT_STREQ(text_of(child((proc_entry*)HWIF(drive)->proc_dir, "mate")), "(none)\n");

    KEXPECT_EQ(ide_unregister_subdriver(drive), 0);
    KEXPECT_STREQ(text_of(child(dir, "driver")), "(none)\n");
    KEXPECT_TRUE(!child(dir, "capacity") && !child(dir, "geometry") && !child(dir, "cache"));
    KEXPECT_TRUE(child(dir, "model") && child(dir, "settings"));
    KEXPECT_STREQ(text_of(child(proc_ide_root, "drivers")), "ide-disk version 1.09\n");

    KEXPECT_EQ(ide_register_subdriver(drive, &idedisk_driver, 1), 0);
    KEXPECT_STREQ(text_of(child(dir, "driver")), "ide-disk version 1.09\n");
    KEXPECT_TRUE(child(dir, "capacity") && child(dir, "geometry") && child(dir, "smart_thresholds"));
    KEXPECT_STREQ(text_of(child(dir, "capacity")), "16128\n");
}
