/* Audio interface unit, speaker side: one 10-bit sample per frame from its
 * DMA channel (the low bits of a 16-bit word, 0x200 the silence level),
 * converted at the rate its rate code names, in 2 KB pages. */
#ifndef _VR41XX_AIU_H
#define _VR41XX_AIU_H

#define VR41XX_SPKCTL 0x0b000168   /* speaker control */
#define SPKCTL_ENABLE 0x8000       /* output on */
#define VR41XX_SPKRATE 0x0b00016a  /* conversion rate code */
#define SPKRATE_11025 0
#define SPKRATE_22050 1
#define SPKRATE_44100 2
#define SPKRATE_8000 4
#define VR41XX_SPKSEQ 0x0b00017a   /* speaker sequencer */
#define SPKSEQ_RUN 1
#define VR41XX_AIUINT 0x0b00017c   /* interrupt status, write 1 to clear */
#define AIUINT_SPKPAGE 0x8         /* speaker page started: its base address is free */
#define AIUINT_ALL 0xe             /* every status source */

/* Sub-mask bits in VR41XX_MAIUINT (interrupt unit). */
#define MAIUINT_SPKPAGE AIUINT_SPKPAGE

#define AIU_PAGE_BYTES 2048        /* one DMA page: 1024 samples */
#define AIU_SILENCE 0x200          /* mid scale */
#define AIU_SAMPLE_MASK 0x3ff      /* 10 bits */

#endif
