// The DMA channel claims. The busy word is set with interrupts off so a
// claim from an interrupt handler cannot slip in between test and set.
#include <abi/errno.h>
#include <asm/irqflags.h>
#include <tamro/dma.h>
#include <tamro/kernel.h>
#include <tamro/string.h>

namespace {

struct dma_chan {
    int busy;
    const char* device_id;
};

dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
    {0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
    {1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

// Sets the busy word to v; its old value.
int exchange_busy(unsigned int channel, int v)
{
    unsigned long flags = local_irq_save();
    int old = dma_chan_busy[channel].busy;
    dma_chan_busy[channel].busy = v;
    local_irq_restore(flags);
    return old;
}
} // namespace

extern "C" {

int request_dma(unsigned int channel, const char* device_id)
{
    if (channel >= MAX_DMA_CHANNELS)
        return -EINVAL;
    if (exchange_busy(channel, 1))
        return -EBUSY;
    dma_chan_busy[channel].device_id = device_id;
    return 0;
}

void free_dma(unsigned int channel)
{
    if (channel >= MAX_DMA_CHANNELS) {
        printk("Trying to free DMA%d\n", channel);
        return;
    }
    if (!exchange_busy(channel, 0))
        printk("Trying to free free DMA%d\n", channel);
}

int list_dma_channels(char* page)
{
    int len = 0;
    for (unsigned int i = 0; i < MAX_DMA_CHANNELS; i++)
        if (dma_chan_busy[i].busy)
            len += sprintf(page + len, "%2d: %s\n", i, dma_chan_busy[i].device_id);
    return len;
}

} // extern "C"
