// The sound core: character major 14. Drivers register units by class
// (minor & 15); an open finds the unit of its minor and runs on the
// driver's operations from then on. The classes 4 (audio) and 5 belong to
// the card's DSP unit.
//
// Lists change only in process context at boot or in driver code, with no
// sleep between a walk and its insertion: one processor, no preemption.
#include <abi/errno.h>
#include <abi/soundcard.h>
#include <tamro/blkdev.h>
#include <tamro/devices.h>
#include <tamro/fs.h>
#include <tamro/init.h>
#include <tamro/kernel.h>
#include <tamro/slab.h>
#include <tamro/sound.h>

namespace {

constexpr int SOUND_CLASSES = 16;
sound_unit* chains[SOUND_CLASSES];

// Each list stays sorted by minor. A first-free request (card -1) takes the
// lowest minor of the class from `low` up, in steps of 16, below `top`; a
// given card takes exactly low + 16 * card.
int soundcore_add_unit(sound_unit** list, file_operations* fops, int card, int low, int top)
{
    auto* s = (sound_unit*)kmalloc(sizeof(sound_unit), ALLOC_KERNEL);
    if (!s)
        return -ENOMEM;
    int n;
    if (card == -1) {
        while (*list && (*list)->unit_minor < low)
            list = &(*list)->next;
        for (n = low; n < top; n += 16, list = &(*list)->next)
            if (!*list || (*list)->unit_minor > n)
                break;
        if (n >= top) {
            kfree(s);
            return -ENOENT;
        }
    } else {
        n = low + card * 16;
        while (*list && (*list)->unit_minor < n)
            list = &(*list)->next;
        if (*list && (*list)->unit_minor == n) {
            kfree(s);
            return -EBUSY;
        }
    }
    s->unit_minor = n;
    s->unit_fops = fops;
    s->reserved = 0;
    s->next = *list;
    *list = s;
    return n;
}

void soundcore_del_unit(sound_unit** list, int minor)
{
    for (; *list; list = &(*list)->next) {
        if ((*list)->unit_minor == minor) {
            sound_unit* s = *list;
            *list = s->next;
            kfree(s);
            return;
        }
    }
    printk("<3>Sound device %d went missing!\n", minor);
}

sound_unit* soundcore_find(int unit)
{
    for (sound_unit* s = chains[unit & 15]; s && s->unit_minor <= unit; s = s->next)
        if (s->unit_minor == unit)
            return s;
    return nullptr;
}

file_operations soundcore_fops = {
    .open = soundcore_open,
};

} // namespace

extern "C" {

int register_sound_mixer(file_operations* fops, int card)
{
    return soundcore_add_unit(&chains[SND_CLASS_MIXER], fops, card, 0, 128);
}

int register_sound_midi(file_operations* fops, int card)
{
    return soundcore_add_unit(&chains[SND_CLASS_MIDI], fops, card, 2, 130);
}

int register_sound_dsp(file_operations* fops, int card)
{
    return soundcore_add_unit(&chains[SND_CLASS_DSP], fops, card, 3, 131);
}

int register_sound_synth(file_operations* fops, int card)
{
    return soundcore_add_unit(&chains[SND_CLASS_SYNTH], fops, card, 9, 137);
}

// Exactly the minor asked for: the range minor..minor as the first free.
int register_sound_special(file_operations* fops, int minor)
{
    if (minor < 0)
        return -EINVAL;
    return soundcore_add_unit(&chains[minor & 15], fops, -1, minor, minor + 1);
}

void unregister_sound_mixer(int minor)
{
    soundcore_del_unit(&chains[SND_CLASS_MIXER], minor);
}

void unregister_sound_midi(int minor)
{
    soundcore_del_unit(&chains[SND_CLASS_MIDI], minor);
}

void unregister_sound_dsp(int minor)
{
    soundcore_del_unit(&chains[SND_CLASS_DSP], minor);
}

void unregister_sound_synth(int minor)
{
    soundcore_del_unit(&chains[SND_CLASS_SYNTH], minor);
}

void unregister_sound_special(int minor)
{
    soundcore_del_unit(&chains[minor & 15], minor);
}

int soundcore_open(inode* ino, filp* file)
{
    int unit = (int)MINOR(ino->i_rdev);
    int cls = unit & 15;
    if (cls == SND_CLASS_AUDIO || cls == SND_CLASS_DSP16)
        unit = (unit & 0xf0) | SND_CLASS_DSP;
    sound_unit* s = soundcore_find(unit);
    if (!s) {
        // No module loader serves "sound-slot-N" or "sound-service-N-C"
        // here; the one retry it would have earned finds the same lists.
        s = soundcore_find(unit);
        if (!s)
            return -ENODEV;
    }
    file->f_op = s->unit_fops;
    return file->f_op && file->f_op->open ? file->f_op->open(ino, file) : 0;
}

__init int soundcore_init(void)
{
    if (register_chrdev(SOUND_MAJOR, "sound", &soundcore_fops) < 0) {
        printk("<3>soundcore: sound device already in use.\n");
        return -EBUSY;
    }
    return 0;
}

} // extern "C"
