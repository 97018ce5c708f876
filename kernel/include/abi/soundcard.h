/* The sound devices (character major 14): minors, sample formats, the DSP
 * and mixer requests and the mixer's information record. Shared by the
 * kernel (C++) and the user library (C); plain C. */
#ifndef _ABI_SOUNDCARD_H
#define _ABI_SOUNDCARD_H

#define SOUND_MAJOR 14
/* minor = card * 16 + class */
#define SND_CLASS_MIXER 0
#define SND_CLASS_MIDI 2
#define SND_CLASS_DSP 3
#define SND_CLASS_AUDIO 4 /* served by the card's DSP: mu-law, mono, 8000 Hz */
#define SND_CLASS_DSP16 5 /* served by the card's DSP */
#define SND_CLASS_STATUS 6
#define SND_CLASS_SYNTH 9

/* Sample formats. */
#define AFMT_QUERY 0x0
#define AFMT_MU_LAW 0x1
#define AFMT_A_LAW 0x2
#define AFMT_U8 0x8
#define AFMT_S16_LE 0x10
#define AFMT_S16_BE 0x20
#define AFMT_S8 0x40
#define AFMT_U16_LE 0x80
#define AFMT_U16_BE 0x100

/* DSP requests; the int-valued ones read an int and write the result back. */
#define SNDCTL_DSP_RESET 0x20005000
#define SNDCTL_DSP_SYNC 0x20005001
#define SNDCTL_DSP_SPEED 0xC0045002    /* frames per second; negative asks */
#define SNDCTL_DSP_STEREO 0xC0045003   /* 0 mono, 1 stereo; negative asks */
#define SNDCTL_DSP_GETBLKSIZE 0xC0045004
#define SNDCTL_DSP_SETFMT 0xC0045005   /* AFMT_QUERY asks */
#define SNDCTL_DSP_CHANNELS 0xC0045006 /* 1 or 2; 0 asks */
#define SNDCTL_DSP_POST 0x20005008
#define SNDCTL_DSP_SUBDIVIDE 0xC0045009
#define SNDCTL_DSP_SETFRAGMENT 0xC004500A
#define SNDCTL_DSP_GETFMTS 0x4004500B

/* Mixer requests; a request with bit 31 set counts as a modification. */
#define OSS_GETVERSION 0x40044D76
#define SOUND_MIXER_INFO 0x405C4D65
#define SOUND_MIXER_READ_VOLUME 0x40044D00
#define SOUND_MIXER_READ_TREBLE 0x40044D02
#define SOUND_MIXER_READ_STEREODEVS 0x40044DFB
#define SOUND_MIXER_READ_RECMASK 0x40044DFD
#define SOUND_MIXER_READ_DEVMASK 0x40044DFE
#define SOUND_MIXER_WRITE_VOLUME 0xC0044D00
#define SOUND_MIXER_WRITE_TREBLE 0xC0044D02
#define SOUND_VERSION 0x030802

/* 92 bytes. */
struct mixer_info {
    char id[16];
    char name[32];
    int modify_counter;
    int fillers[10];
};

#endif
