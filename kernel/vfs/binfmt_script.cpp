// The "#!" program format: the first line of the file names an interpreter
// and at most one argument for it; the interpreter runs with the script's
// path in place of the caller's first argument. A script interpreted by a
// script is refused.
#include <abi/errno.h>
#include <tamro/binfmt.h>
#include <tamro/err.h>
#include <tamro/file.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/string.h>

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

int load_script(binprm* bprm, trap_frame* frame)
{
    // script_depth is raised before search_binary_handler runs at the end, so when the interpreter
    // itself begins with "#!" this loader declines it.
    if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->script_depth)
        return -ENOEXEC;
    bprm->script_depth = 1;
    fput(bprm->file);
    bprm->file = nullptr;

    char* buf = bprm->buf;
    // The file may fill the buffer without a terminator, so one is forced before strchr; a longer
    // first line is cut there.
    buf[BINPRM_BUF_SIZE - 1] = 0;
    char* end = strchr(buf, '\n');
    if (!end)
        end = buf + BINPRM_BUF_SIZE - 1;
    *end = 0;
    while (end > buf + 2 && blank(end[-1]))
        *--end = 0;
    char* name = buf + 2;
    while (blank(*name))
        name++;
    if (!*name)
        return -ENOEXEC;
    // For "#!/bin/sh  -e x" name becomes "/bin/sh" and arg "-e x": what follows the first gap
    // stays one argument, inner blanks included.
    char* cp = name;
    while (*cp && !blank(*cp))
        cp++;
    char* arg = nullptr;
    if (*cp) {
        *cp++ = 0;
        while (blank(*cp))
            cp++;
        if (*cp)
            arg = cp;
    }
    char interp[BINPRM_BUF_SIZE];
    // name and arg point into bprm->buf, which is to take the interpreter's first bytes, so both
    // are copied out.
    strlcpy(interp, name, sizeof interp);
    char argument[BINPRM_BUF_SIZE];
    if (arg)
        strlcpy(argument, arg, sizeof argument);

    // Strings are pushed last first: script path, optional argument, interpreter. The new program
    // thus sees interpreter, argument, script, then the caller's remaining arguments; argc rises
    // after each successful copy.
    remove_arg_zero(bprm);
    const char* script = bprm->filename;
    int retval = copy_strings_kernel(1, &script, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;
    if (arg) {
        const char* a = argument;
        retval = copy_strings_kernel(1, &a, bprm);
        if (retval < 0)
            return retval;
        bprm->argc++;
    }
    const char* i = interp;
    retval = copy_strings_kernel(1, &i, bprm);
    if (retval < 0)
        return retval;
    bprm->argc++;

    filp* file = open_exec(interp);
    if (IS_ERR(file))
        return (int)PTR_ERR(file);
    bprm->file = file;
    retval = prepare_binprm(bprm);
    if (retval < 0)
        return retval;
    return search_binary_handler(bprm, frame);
}

binfmt script_format = {
    .next = nullptr,
    .owner = nullptr,
    .load_program = load_script,
    .load_library = nullptr,
    .write_core = nullptr,
    .min_coredump = 0,
};

} // namespace

extern "C" __init int init_script_binfmt(void)
{
    return register_binfmt(&script_format);
}

__initcall(init_script_binfmt);
