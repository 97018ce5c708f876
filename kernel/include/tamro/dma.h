// Claims of the 8 DMA channel numbers of the classic PC DMA interface;
// channel 4 is the cascade of the second controller and always taken.
#ifndef _TAMRO_DMA_H
#define _TAMRO_DMA_H

#define MAX_DMA_CHANNELS 8

extern "C" {
// 0, -22 for a channel out of range, -16 when it is claimed already.
[[nodiscard]] int request_dma(unsigned int channel, const char* device_id);
void free_dma(unsigned int channel);
// The "dma" text into a page; its length.
int list_dma_channels(char* page);
}

#endif
